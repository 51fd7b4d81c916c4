import { afterEach, describe, expect, it, vi } from "vitest";
import { mainSetup, runEvent, settle } from "../shell/testing/bridgeHarness";
import { appendDeviceLocation, AUX_BUFFER_LIMIT, MAIN_BUFFER_LIMIT } from "./chat";

afterEach(() => vi.useRealTimers());

const ALREADY_ACTIVE = "A native run is already active; cancel it before starting another";

/** A main window whose run r1 produces the given events as soon as it starts. */
function withRun(events: Record<string, unknown>[], runId = "r1") {
  const s = mainSetup();
  s.win.on("native_agent_start", () => {
    // Events may reach the page before the start call returns; the client must buffer them.
    for (const e of events) runEvent(s.shell, { runId, ...e });
    return { runId, workspace: {} };
  });
  return s;
}

describe("main chat", () => {
  it("streams the final text and settles the reply from assistant texts", async () => {
    const s = withRun([
      { type: "delta", text: '<think>plan</think>{"type":"final","text":"Hel' },
      { type: "assistant", text: "Hello there" },
      { type: "done", status: "completed" },
    ]);
    const res = await s.bridge.runAgentChat("hi", [], "s1");
    expect(res.data?.reply).toBe("Hello there");
    const stream = s.win.payloadsOf("tavlinor://chat-stream") as Record<string, unknown>[];
    expect(stream.find((p) => p.eventType === "delta")).toMatchObject({ streamId: "s1", text: "Hel" });
    expect(stream.some((p) => p.eventType === "admitted")).toBe(true);
    expect(s.win.callsOf("native_agent_start")[0].args).toEqual({ request: { message: "hi", previousRunId: null, attachments: [] } });
  });

  it("continues from the thread's last completed run", async () => {
    const s = mainSetup();
    s.win.on("native_agent_history", {
      runs: [
        { runId: "old", status: "completed", startedAtMs: 1 },
        { runId: "newer", status: "completed", startedAtMs: 5 },
        { runId: "failed", status: "failed", startedAtMs: 9 },
        { runId: "team", status: "completed", startedAtMs: 10, agentId: "a1" },
      ],
    });
    let n = 0;
    s.win.on("native_agent_start", () => {
      const runId = `r${++n}`;
      runEvent(s.shell, { runId, type: "done", status: "completed" });
      return { runId };
    });
    await s.bridge.runAgentChat("one");
    await s.bridge.runAgentChat("two");
    await s.bridge.runAgentChat("three", [], undefined, undefined, undefined, undefined, "a1");
    const prev = s.win.callsOf("native_agent_start").map((c) => (c.args!.request as Record<string, unknown>).previousRunId);
    expect(prev).toEqual(["newer", "r1", "team"]);
  });

  it.each([
    ["a run error after some text keeps the text", [{ type: "assistant", text: "Partial" }, { type: "error", text: "boom" }, { type: "done", status: "failed" }], "Partial\n\nSomething went wrong inside Tavlinor, so I couldn't finish this answer. Please try again; if it keeps happening, try a simpler request."],
    ["a cancelled run without text names its status", [{ type: "done", status: "cancelled" }], "The run ended as 'cancelled'."],
    ["a completed run without text replies with nothing", [{ type: "done" }], ""],
  ])("%s", async (_name, events, reply) => {
    const s = withRun(events);
    expect((await s.bridge.runAgentChat("go")).data?.reply).toBe(reply);
  });

  it("links office files that the run saved, once each, unless the reply names them", async () => {
    const s = withRun([
      { type: "tool_intent", tool: "create_spreadsheet", actionId: "a1", args: { path: "Report.xlsx" } },
      { type: "tool_result", tool: "create_spreadsheet", actionId: "a1", result: { ok: true, path: "/w/out/Report.xlsx" } },
      { type: "tool_result", tool: "create_spreadsheet", actionId: "a2", result: { ok: true, path: "/w/out/Report.xlsx" } },
      { type: "tool_result", tool: "create_document", actionId: "a3", result: { ok: true, path: "/w/Named.docx" } },
      { type: "tool_result", tool: "create_document", actionId: "a4", result: { ok: false, path: "/w/Failed.docx" } },
      { type: "assistant", text: "Done. See /w/Named.docx" },
      { type: "done", status: "completed" },
    ]);
    expect((await s.bridge.runAgentChat("make it")).data?.reply).toBe("Done. See /w/Named.docx\n\n[Report.xlsx](</w/out/Report.xlsx>)");
  });

  it("appends the device location for the model", () => {
    expect(appendDeviceLocation("Weather?", { latitude: 37.56651, longitude: 126.978, label: "  Seoul  " })).toBe(
      'Weather?\n\n[Current device location: latitude 37.5665, longitude 126.9780, Seoul. For weather here, call weather with these as numbers: {"latitude": ..., "longitude": ...}]',
    );
    expect(appendDeviceLocation("x", { latitude: NaN, longitude: 1 })).toBe("x");
    expect(appendDeviceLocation("x", { source: "unavailable" })).toMatch(/^x\n\n\[Current device location: not available/);
  });

  it("refuses a new chat while an approval waits", async () => {
    const s = withRun([{ type: "approval", status: "waiting_approval", action: { actionId: "a1", tool: "write", args: { path: "x" } } }]);
    const first = await s.bridge.runAgentChat("write x");
    expect(first.data?.approvalRequest).toMatchObject({ id: "a1", nativeRunId: "r1", message: 'Approval requested for: write\n{\n  "path": "x"\n}' });
    expect((await s.bridge.runAgentChat("other")).error).toBe("A tool request is waiting for approval. Approve or deny it first.");
  });
});

describe("run events reach only their own run", () => {
  it("drops another run's events while a waiter follows its run", async () => {
    const s = withRun([
      { type: "assistant", text: "mine" },
      { runId: "intruder", type: "assistant", text: "not mine" },
      { type: "done", status: "completed" },
    ]);
    expect((await s.bridge.runAgentChat("x")).data?.reply).toBe("mine");
  });

  it("a waiter drains only its own run's events from the buffer", async () => {
    const { bridge } = mainSetup();
    const chat = bridge.chat;
    chat.routeRunEvent({ runId: "a", type: "assistant", text: "from a" });
    chat.routeRunEvent({ runId: "b", type: "assistant", text: "from b" });
    chat.routeRunEvent({ runId: "a", type: "done", status: "completed" });
    chat.routeRunEvent({ runId: "b", type: "done", status: "completed" });
    const a = await chat.awaitRunOutcome("a");
    expect(a.texts).toEqual(["from a"]);
    expect(chat.bufferedRunEvents.map((e) => e.runId)).toEqual(["b", "b"]);
    const b = await chat.awaitRunOutcome("b");
    expect(b).toEqual({ outcome: { kind: "done", status: "completed" }, texts: ["from b"] });
  });

  it("ignores worker runs and events without a run id", () => {
    const { bridge } = mainSetup();
    bridge.chat.routeRunEvent({ runId: "w", runKind: "worker", type: "done" });
    bridge.chat.routeRunEvent({ type: "done" });
    bridge.chat.routeRunEvent(null);
    expect(bridge.chat.bufferedRunEvents).toEqual([]);
  });

  it.each([
    ["main", MAIN_BUFFER_LIMIT, {}],
    ["auxiliary", AUX_BUFFER_LIMIT, { auxiliaryText: true }],
  ])("holds at most the limit of %s events", (kind, limit, extra) => {
    const { bridge } = mainSetup();
    const chat = bridge.chat;
    // Auxiliary events are held only while some stream has not learned its run yet.
    if (kind === "auxiliary") chat.auxiliaryStreams.set("s", { streamId: "s", runId: null, cancelled: false, receive: null, approval: null });
    for (let i = 0; i < limit + 10; i++) chat.routeRunEvent({ runId: "r", type: "status", i, ...extra });
    const buf = kind === "main" ? chat.bufferedRunEvents : chat.bufferedAuxiliaryEvents;
    expect(buf).toHaveLength(limit);
    expect(buf.at(-1)!.i).toBe(limit - 1);
  });

  it("drops auxiliary events when no stream waits for its run", () => {
    const { bridge } = mainSetup();
    bridge.chat.routeRunEvent({ runId: "r", type: "done", auxiliaryText: true });
    expect(bridge.chat.bufferedAuxiliaryEvents).toEqual([]);
  });
});

describe("starting while another run is active", () => {
  it("retries every 2 seconds until the start succeeds", async () => {
    vi.useFakeTimers();
    const s = mainSetup();
    let attempts = 0;
    s.win.on("native_agent_start", () => {
      if (++attempts < 4) throw { message: ALREADY_ACTIVE };
      runEvent(s.shell, { runId: "r1", type: "done", status: "completed" });
      return { runId: "r1" };
    });
    const pending = s.bridge.runAgentChat("x");
    await vi.advanceTimersByTimeAsync(5_999);
    expect(attempts).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect((await pending).error).toBeNull();
    expect(attempts).toBe(4);
  });

  it("gives up after 902 seconds with the back end's message", async () => {
    vi.useFakeTimers();
    const s = mainSetup();
    s.win.fail("native_agent_start", ALREADY_ACTIVE);
    const pending = s.bridge.runAgentChat("x");
    await vi.advanceTimersByTimeAsync(902_000);
    expect((await pending).error).toBe(ALREADY_ACTIVE);
    expect(s.win.callsOf("native_agent_start")).toHaveLength(452);
  });

  it("stops retrying when the chat is cancelled before a run starts", async () => {
    vi.useFakeTimers();
    const s = mainSetup();
    s.win.fail("native_agent_start", ALREADY_ACTIVE);
    const pending = s.bridge.runAgentChat("x", [], "s1");
    await vi.advanceTimersByTimeAsync(100);
    expect((await s.bridge.cancelAutomation("s1")).data).toEqual({ accepted: true, detail: "Asked to cancel." });
    await vi.advanceTimersByTimeAsync(2_000);
    expect((await pending).data?.reply).toBe("Asked to cancel.");
  });

  it("passes other start failures on at once", async () => {
    const s = mainSetup();
    s.win.fail("native_agent_start", "Tavlinor is quitting");
    expect((await s.bridge.runAgentChat("x")).error).toBe("Tavlinor is quitting");
    expect(s.win.callsOf("native_agent_start")).toHaveLength(1);
  });
});

describe("approvals", () => {
  it("continues the run after approval and keeps the text from before it", async () => {
    const s = withRun([
      { type: "assistant", text: "Before." },
      { type: "approval", status: "waiting_approval", action: { actionId: "a1", tool: "write", args: {} } },
    ]);
    const first = await s.bridge.runAgentChat("x");
    expect(first.data?.reply).toBe("Before.");
    s.win.on("native_agent_approve", () => {
      runEvent(s.shell, { runId: "r1", type: "assistant", text: "After." });
      runEvent(s.shell, { runId: "r1", type: "done", status: "completed" });
      return { accepted: true };
    });
    const res = await s.bridge.resolvePendingApproval("a1", "approve");
    expect(res.data).toMatchObject({ reply: "Before.\n\nAfter.", approvalRequest: null });
    expect(s.win.callsOf("native_agent_approve")[0].args).toEqual({ request: { runId: "r1", actionId: "a1", decision: "allow_once" } });
    expect((await s.bridge.resolvePendingApproval("a1", "approve")).error).toBe("No request is waiting for approval.");
  });

  it("keeps the approval pending when the approve call fails", async () => {
    const s = withRun([{ type: "approval", status: "waiting_approval", action: { actionId: "a1", tool: "write" } }]);
    await s.bridge.runAgentChat("x");
    s.win.fail("native_agent_approve", "Native run registry unavailable", true);
    expect((await s.bridge.resolvePendingApproval("a1", "deny")).error).toBe("Native run registry unavailable");
    expect(s.bridge.chat.pendingApproval?.runId).toBe("r1");
    expect(s.win.callsOf("native_agent_approve")[0].args).toMatchObject({ request: { decision: "deny" } });
  });

  it("follows a run whose approval was decided elsewhere and reports it", async () => {
    const s = withRun([{ type: "approval", status: "waiting_approval", action: { actionId: "a1", tool: "write" } }]);
    await s.bridge.runAgentChat("x");
    runEvent(s.shell, { runId: "r1", type: "assistant", text: "Went on." });
    runEvent(s.shell, { runId: "r1", type: "done", status: "completed" });
    await settle();
    expect(s.win.payloadsOf("tavlinor://bridge-run-resumed")).toEqual([{ threadId: null, reply: "Went on.", approval: null, sourceWindow: "main" }]);
    expect(s.bridge.chat.pendingApproval).toBeNull();
  });
});

describe("auxiliary chats", () => {
  it("defers when the back end needs the exclusive main run", async () => {
    const s = mainSetup();
    s.win.on("native_agent_start_auxiliary_chat", null);
    expect((await s.bridge.runAuxiliaryChat(null, "x", "aux1")).data).toEqual({ deferred: true });
  });

  it("defers on deferExclusive and leaves the thread's last run alone", async () => {
    const s = mainSetup();
    s.win.on("native_agent_start_auxiliary_chat", () => {
      runEvent(s.shell, { runId: "x1", auxiliaryText: true, type: "done", status: "completed", deferExclusive: true });
      return { runId: "x1" };
    });
    expect((await s.bridge.runAuxiliaryChat(null, "x", "aux1")).data).toEqual({ deferred: true });
    expect(s.bridge.chat.lastRunByThread.get(null)).toBeNull();
  });

  it("streams to its own stream id and shows its approval in place", async () => {
    const s = mainSetup();
    s.win.on("native_agent_start_auxiliary_chat", () => ({ runId: "x1" }));
    const pending = s.bridge.runAuxiliaryChat("agent-7", "x", "aux1");
    await settle();
    runEvent(s.shell, { runId: "x1", auxiliaryText: true, type: "delta", text: "Partial answer" });
    runEvent(s.shell, { runId: "x1", auxiliaryText: true, type: "approval", action: { actionId: "p1", tool: "edit" } });
    s.win.on("native_agent_approve", { accepted: true });
    expect((await s.bridge.resolveParallelApproval("aux1", "p1", "approve")).data).toEqual({ accepted: true });
    expect((await s.bridge.resolveParallelApproval("aux1", "p1", "approve")).error).toBe("No request is waiting for approval.");
    runEvent(s.shell, { runId: "x1", auxiliaryText: true, type: "assistant", text: "Final" });
    runEvent(s.shell, { runId: "x1", auxiliaryText: true, type: "done", status: "completed" });
    const res = await pending;
    expect(res.data).toMatchObject({ reply: "Final" });
    const stream = s.win.payloadsOf("tavlinor://chat-stream") as Record<string, unknown>[];
    expect(stream.every((p) => p.streamId === "aux1")).toBe(true);
    expect(stream.map((p) => p.eventType)).toEqual(["reasoning", "delta", "parallel_approval"]);
    expect(s.bridge.chat.lastRunByThread.get("agent-7")).toBe("x1");
  });

  it("counts a run without a done event for 30 minutes as failed", async () => {
    vi.useFakeTimers();
    const s = mainSetup();
    s.win.on("native_agent_start_auxiliary_chat", () => ({ runId: "x1" }));
    const pending = s.bridge.runAuxiliaryChat(null, "x", "aux1");
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect((await pending).data).toMatchObject({ reply: "The run ended as 'failed'." });
  });
});

describe("attachments", () => {
  const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");

  it("accepts images, text and office files and refuses other kinds", async () => {
    const s = mainSetup();
    s.win.on("native_image_normalize", { pngBase64: "UE5H", name: "photo.png" });
    expect((await s.bridge.uploadChatAttachment("photo.JPG", "IMAGE/JPEG", "xxxx")).data).toEqual({
      attachment: { id: "uuid-1", name: "photo.JPG", storedPath: "bridge-upload:uuid-1", mimeType: "image/png", sizeBytes: 3 },
    });
    expect((await s.bridge.uploadChatAttachment("data.XLSM", "", "AAAA")).error).toBeNull();
    expect((await s.bridge.uploadChatAttachment("photo.heic", "image/heic", "AAAA")).error).toBe(
      "You can attach only images (PNG/JPEG/WebP), .txt/.md/.csv/.json, and Excel, Word or PowerPoint (.xlsx/.docx/.pptx) files.",
    );
  });

  it("evicts the oldest of 21 uploads", async () => {
    const s = withRun([{ type: "done", status: "completed" }]);
    const paths: string[] = [];
    for (let i = 0; i < 21; i++) {
      const up = await s.bridge.uploadChatAttachment(`n${i}.txt`, "text/plain", b64(`t${i}`));
      paths.push((up.data as { attachment: { storedPath: string } }).attachment.storedPath);
    }
    expect((await s.bridge.runAgentChat("x", [{ storedPath: paths[0] }])).error).toBe("Could not find the attachment. Please attach it again.");
    expect((await s.bridge.runAgentChat("x", [{ storedPath: paths[20] }])).error).toBeNull();
    expect((s.win.callsOf("native_agent_start")[0].args!.request as Record<string, unknown>).attachments).toEqual([{ name: "n20.txt", text: "t20" }]);
  });

  it("refuses text that is not UTF-8 and sends images with the active provider", async () => {
    const s = withRun([{ type: "done", status: "completed" }]);
    s.win.on("native_image_normalize", { pngBase64: "UE5H", name: "shot.png" });
    s.win.on("native_agent_provider_status", { activeModelId: "m1", models: [{ id: "m1", provider: "local" }] });
    const bad = await s.bridge.uploadChatAttachment("bad.txt", "text/plain", Buffer.from([0xff, 0xfe]).toString("base64"));
    const img = await s.bridge.uploadChatAttachment("shot.webp", "image/webp", "AAAA");
    const path = (e: typeof bad) => (e.data as { attachment: { storedPath: string } }).attachment.storedPath;
    expect((await s.bridge.runAgentChat("x", [{ storedPath: path(bad) }])).error).toBe("bad.txt: only UTF-8 text files can be attached.");
    await s.bridge.runAgentChat("x", [{ storedPath: path(img) }]);
    expect((s.win.callsOf("native_agent_start")[0].args!.request as Record<string, unknown>).image).toEqual([
      { name: "shot.png", pngBase64: "UE5H", provider: "local", model: "m1", sendConfirmed: true },
    ]);
  });
});

describe("history", () => {
  it("pages the thread's answered runs, newest last, without the location block", async () => {
    const s = mainSetup();
    const runs = Array.from({ length: 31 }, (_, i) => ({
      runId: `r${i + 1}`,
      startedAtMs: 1000 + i,
      userText: `q${i + 1}\n\n[Current device location: latitude 1.0000, longitude 2.0000. For weather here, call weather]`,
      assistantText: i === 30 ? "  " : `a${i + 1}`,
    }));
    s.win.on("native_agent_history", { runs: [...runs].reverse() });
    const page = (await s.bridge.loadConversationHistoryPage(0)).data as { turns: { id: string; userMessage: string }[]; hasMore: boolean };
    expect(page.turns.map((t) => t.id)).toEqual(runs.slice(6, 30).map((r) => r.runId));
    expect(page.hasMore).toBe(true);
    expect(page.turns[0].userMessage).toBe("q7");
    const last = (await s.bridge.loadConversationHistoryPage(24)).data as { turns: unknown[]; hasMore: boolean };
    expect(last).toMatchObject({ hasMore: false });
    expect(last.turns).toHaveLength(6);
  });

  it("forgetting the last turn makes the next chat continue from the run before it", async () => {
    const s = withRun([{ type: "done", status: "completed" }]);
    s.win.on("native_agent_forget_run", { previousRunId: "r0" });
    await s.bridge.invokeCommand("forget_last_turn", { request: { runId: "r1", threadId: null } });
    await s.bridge.runAgentChat("again");
    expect((s.win.callsOf("native_agent_start")[0].args!.request as Record<string, unknown>).previousRunId).toBe("r0");
  });
});
