import { describe, expect, it } from "vitest";
import { conversationMessages, insertTeamReports, mergeHistoryTurns, teamFeedMessage, turnMessages, withBootstrapMessage } from "./conversation";

const NOW = Date.UTC(2026, 0, 1);

describe("turn messages", () => {
  it("gives attachments and the reply context only to the last user message", () => {
    const msgs = turnMessages({
      id: "t1",
      createdAt: "2026-01-01T00:00:00.000Z",
      userMessages: [" first ", "", "second"],
      userMessage: "ignored",
      assistantMessage: "  answer  ",
      attachments: [{ name: "a" }],
      replyContext: { text: " quoted ", author: "  ", messageId: "m1" },
    });
    expect(msgs.map((m) => [m.id, m.content])).toEqual([
      ["t1-user", "first"],
      ["t1-user-2", "second"],
      ["t1-assistant", "  answer  "],
    ]);
    expect(msgs[0]).toMatchObject({ attachments: [], replyContext: null });
    expect(msgs[1]).toMatchObject({
      attachments: [{ name: "a" }],
      replyContext: { text: "quoted", author: null, messageId: "m1", turnId: null, role: null, source: null, createdAt: null },
    });
  });

  it("merges only new turns and keeps the list when none is new", () => {
    const a = turnMessages({ id: "a", createdAt: "2026-01-01T00:00:02.000Z", userMessage: "a" });
    expect(mergeHistoryTurns(a, [{ id: "a", userMessage: "a" }])).toBe(a);
    const merged = mergeHistoryTurns(a, [{ id: "b", createdAt: "2026-01-01T00:00:01.000Z", userMessage: "b" }]);
    expect(merged.map((m) => m.id)).toEqual(["b-user", "a-user"]);
  });
});

describe("thread messages of a snapshot", () => {
  it("shows the welcome alone, then a pending approval after it", () => {
    expect(conversationMessages({ conversationHistory: [] }, NOW).map((m) => m.id)).toEqual(["welcome"]);
    const msgs = conversationMessages({ conversationHistory: [], pendingApproval: { id: "p", message: "Allow?" } }, NOW);
    expect(msgs.map((m) => m.id)).toEqual(["welcome", "approval-p"]);
    expect(msgs[1]).toMatchObject({ content: "Allow?", approvalRequest: { id: "p" }, createdAt: new Date(NOW).toISOString() });
  });

  it("attaches a pending choice to the same last reply instead of showing it twice", () => {
    const snapshot = {
      conversationHistory: [{ id: "t", userMessage: "q", assistantMessage: "Pick one " }],
      pendingChoice: { id: "c", message: "Pick one" },
      pendingApproval: { id: "p", message: "ignored" },
    };
    const msgs = conversationMessages(snapshot, NOW);
    expect(msgs.map((m) => m.id)).toEqual(["t-user", "t-assistant"]);
    expect(msgs[1].choiceRequest).toEqual({ id: "c", message: "Pick one" });
  });

  it("puts the first-run message first while the workspace is being set up", () => {
    expect(conversationMessages({ conversationHistory: [], workspaceBootstrapPending: true, bootstrapAssistantMessage: " Hello " }, NOW)).toEqual([
      { id: "assistant-bootstrap-initial", role: "assistant", content: "Hello" },
    ]);
    expect(conversationMessages({ conversationHistory: [], workspaceBootstrapPending: true }, NOW)).toEqual([]);
    const msgs = [{ id: "x", role: "assistant" as const, content: "Hi" }];
    expect(withBootstrapMessage(msgs, "Hi").map((m) => m.id)).toEqual(["assistant-bootstrap-initial"]);
    expect(withBootstrapMessage(msgs, " ")).toEqual(msgs);
  });
});

describe("agent team", () => {
  it("names the speaker from the roster", () => {
    expect(teamFeedMessage({ id: "f", kind: "handoff", agentId: "a1", agent: "Old", text: "hi", atMs: NOW }, [{ id: "a1", name: "Mia", template: "writer" }])).toEqual({
      id: "team-feed-f",
      role: "assistant",
      createdAt: new Date(NOW).toISOString(),
      content: "hi",
      speaker: { agentId: "a1", name: "Mia", template: "writer", handoff: true },
    });
  });

  it("inserts a report before the first later message, once", () => {
    const msgs = [
      { id: "m1", role: "user" as const, content: "a", createdAt: new Date(NOW).toISOString() },
      { id: "m2", role: "user" as const, content: "b", createdAt: new Date(NOW + 2000).toISOString() },
    ];
    const report = { id: "r", toLead: true, atMs: NOW + 1000, agent: "Mia", agentId: "a1", title: "Draft", priority: "high", text: "Body" };
    const out = insertTeamReports(msgs, [report, { ...report, id: "skip", toLead: false }]);
    expect(out.map((m) => m.id)).toEqual(["m1", "team-report-r", "m2"]);
    expect(out[1].content).toBe("Mia sent a report: Draft\n\nJudged priority: High\n\nBody");
    expect(insertTeamReports(out, [report])).toEqual(out);
  });
});
