import { afterEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/locale";
import { finishedParts, isFailedToolResult, RunProgress, toolIntent, toolResultDetail, toolTarget, type ProgressHost } from "./progress";

afterEach(() => {
  setLocale("en", false);
  vi.useRealTimers();
});

function progress(streamId: string | null = "s1") {
  const emitted: Record<string, unknown>[] = [];
  const windowEvents: [string, unknown][] = [];
  const host: ProgressHost = {
    activeStreamId: () => streamId,
    emitStream: (p) => emitted.push(p),
    dispatchWindowEvent: (n, d) => windowEvents.push([n, d]),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
  };
  return { p: new RunProgress(host), emitted, windowEvents };
}

const texts = (p: RunProgress) => p.parts.map((x) => x.text);

describe("reasoning parts", () => {
  it("adds a thinking step per model call and finishes them on a tool intent", () => {
    const { p } = progress();
    p.applyRunEvent({ type: "model_call", call: "c1" });
    p.applyRunEvent({ type: "model_call", call: "c1" });
    p.applyRunEvent({ type: "reasoning", call: "c2" });
    expect(texts(p)).toEqual(["Looking at the request…", "Deciding the next step from the results…"]);
    p.applyRunEvent({ type: "tool_intent", tool: "tool_schema", actionId: "t0" });
    expect(p.parts).toEqual([
      { kind: "step", call: "think:c1", text: "Looked at the request", active: false },
      { kind: "step", call: "think:c2", text: "Decided the next step from the results", active: false },
    ]);
  });

  it("moves a tool part through waiting, running and its result", () => {
    const { p } = progress();
    p.applyRunEvent({ type: "tool_intent", tool: "web_search", actionId: "a1", args: { query: "  tides  " } });
    expect(p.parts[0]).toEqual({ kind: "tool", call: "a1", text: "I'll search the web for 'tides'", title: "Web search", target: "tides", state: "pending" });
    p.applyRunEvent({ type: "approval", status: "waiting_approval", action: { actionId: "a1" } });
    expect(p.parts[0]).toMatchObject({ state: "waiting", active: true, detail: ["Waiting for approval…"] });
    p.applyRunEvent({ type: "status", toolExecutionStarted: true, tool: "web_search", actionId: "a1" });
    expect(p.parts[0]).toMatchObject({ state: "running", detail: ["Running…"] });
    p.applyRunEvent({ type: "tool_result", tool: "web_search", actionId: "a1", result: { results: [{ title: "Tide table" }, { title: " " }] } });
    expect(p.parts[0]).toMatchObject({ text: "I'll search the web for 'tides'", state: "done", active: false, detail: ["Tide table"], more: 0 });
  });

  it("prefixes the tool title with the sub-agent's name", () => {
    const { p } = progress();
    p.applyRunEvent({ type: "tool_intent", tool: "read", actionId: "a1", agent: "Scout", agentId: "s", args: { path: "a.md" } });
    expect(p.parts[0].title).toBe("Scout › Read files");
  });

  it("rewrites an answer already streamed when a tool call follows", () => {
    const { p, emitted } = progress();
    p.answerStreamed = true;
    p.applyRunEvent({ type: "tool_intent", tool: "read", actionId: "a1" });
    expect(emitted).toContainEqual({ streamId: "s1", eventType: "delta", text: "The answer above had a mistake. Checking again and rewriting it…" });
    expect(p.answerStreamed).toBe(false);
    expect(p.parts[0]).toMatchObject({ call: "rewrite:0", text: "The draft answer was wrong, so I'm rewriting it" });
  });

  it.each([
    [{ type: "host_retry", reason: "fact_check" }, "Quotes and sources must be checked, so I'll search first"],
    [{ type: "context_compaction", state: "failed" }, "Could not compact the context; continuing with the full conversation"],
    [{ type: "playbook_promotable", title: "Invoices" }, "This playbook has worked 3 times: you can save it as a skill in Settings › Memory. Invoices"],
    [{ type: "skill_step", done: 2, total: 5 }, "Skill step 2 of 5 done"],
    [{ type: "code_review", state: "done", problems: [1] }, "The review found points to fix"],
    [{ type: "code_review", state: "done" }, "The review found no problems"],
    [{ type: "coding_model", state: "selected" }, "The coding model takes this request; Standard plans alongside"],
  ])("%j gives its line", (event, line) => {
    const { p } = progress();
    p.applyRunEvent(event);
    expect(texts(p)).toEqual([line]);
  });

  it.each([[{ type: "host_retry", reason: "unknown" }], [{ type: "coding_model", state: "other" }], [{ type: "skill_step", done: "2", total: 5 }], [{ type: "desktop_action" }]])(
    "ignores %j",
    (event) => {
      const { p } = progress();
      p.applyRunEvent(event);
      expect(p.parts).toEqual([]);
    },
  );

  it("lists remembered and forgotten items and merges the work plan", () => {
    const { p } = progress();
    p.applyRunEvent({ type: "memory_update", added: ["likes tea", 3], removed: ["old job"] });
    p.applyRunEvent({
      type: "work_plan",
      goal: "Ship",
      steps: [
        { step: 1, task: "Build", status: "evidence" },
        { step: 2, task: "Test", status: "blocked", reason: "no CI" },
        { step: "3", task: "Skip me" },
      ],
    });
    expect(texts(p)).toEqual(["Remembered: likes tea", "Forgot: old job", "Work plan: Ship", "1. Build · Evidence recorded", "2. Test · Step blocked: no CI"]);
    p.applyRunEvent({ type: "work_plan", goal: "Ship", steps: [{ step: 1, task: "Build" }] });
    expect(texts(p).slice(2)).toEqual(["Work plan: Ship", "1. Build · Step pending"]);
  });

  it("finishes the answer step when the chat returns", () => {
    const { p } = progress();
    p.applyRunEvent({ type: "answer_started" });
    expect(p.parts).toEqual([]);
    p.applyRunEvent({ type: "model_call", call: "c" });
    p.applyRunEvent({ type: "answer_started" });
    expect(finishedParts(p.parts).map((x) => x.text)).toEqual(["Looked at the request", "Wrote the answer"]);
  });

  it("coalesces reasoning updates to one event per 250 ms", () => {
    vi.useFakeTimers();
    const { p, emitted } = progress();
    p.applyRunEvent({ type: "model_call", call: "a" });
    p.applyRunEvent({ type: "graph_used" });
    vi.advanceTimersByTime(249);
    expect(emitted).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(emitted).toEqual([{ streamId: "s1", eventType: "reasoning", text: "", parts: p.parts }]);
  });

  it("dispatches the remote settings event and remembers saved office files", () => {
    const { p, windowEvents } = progress();
    p.applyRunEvent({ type: "tool_result", tool: "remote_connect", actionId: "a", result: { ok: false, openSettings: "remote" } });
    p.applyRunEvent({ type: "tool_result", tool: "edit_document", actionId: "b", result: { path: "/w/x.docx" } });
    expect(windowEvents).toEqual([["tavlinor:open-settings", "remote"]]);
    expect(p.savedOfficePaths).toEqual(["/w/x.docx"]);
  });
});

describe("tool results", () => {
  it.each([
    [{ status: "TimedOut" }, true],
    [{ exit_code: 1 }, true],
    [{ exitCode: 0, ok: true }, false],
    [{ error: null }, false],
    [{ error: "" }, true],
    [{ accepted: false }, true],
    [{ denied: true }, true],
    [{ status: "completed" }, false],
  ])("%j failed: %s", (result, failed) => {
    expect(isFailedToolResult(result)).toBe(failed);
  });

  it("shows a command's cwd, exit code and error when there is no output", () => {
    expect(toolResultDetail("command", { cwd: "/w", exitCode: 2, error: "not found" })).toEqual({ detail: ["/w", "Exit code 2", "not found"], more: 0 });
  });

  it("caps detail at 40 lines of 160 characters", () => {
    const out = Array.from({ length: 45 }, (_, i) => (i === 0 ? "x".repeat(200) : `line ${i}`)).join("\n");
    const { detail, more } = toolResultDetail("command", { stdout: out, stderr: "warn\n\n" });
    expect(detail).toHaveLength(40);
    expect(more).toBe(6);
    expect(detail[0]).toBe(`${"x".repeat(159)}…`);
  });

  it.each([
    ["solve_equation", { solutions: [{ x: 2, "x≈": 2.0 }] }, ["x = 2"]],
    ["solve_equation", { solutions: [] }, ["No solution"]],
    ["calculate", { result: 42 }, ["= 42"]],
    ["skill_plan", { plan: "Intro\n1. Open\n2. Save\nnote" }, ["1. Open", "2. Save"]],
    ["read", { total_lines: 10 }, ["Read ? of 10 lines"]],
    ["write", { bytes_written: 12 }, ["Saved 12 bytes"]],
    ["create_presentation", { verified: { relativePath: "deck.pptx", slides: 4, problems: ["blank slide"] } }, ["Saved deck.pptx · reopened and checked (4 slides)", "Check: blank slide"]],
    ["weather", { resolvedLocation: { name: "Oslo" }, current: { description: "Snow", temperatureC: -3 } }, ["Oslo, Snow, -3°C"]],
    ["currency_exchange", { rate: 1.1, fromCurrency: "EUR", toCurrency: "USD" }, ["1 EUR = 1.1 USD"]],
    ["agent", { ok: false, error: "lost" }, ["Error: lost"]],
    ["mcp", {}, ["(empty)"]],
    ["unknown_tool", {}, ["Done"]],
  ])("%s %j", (tool, result, detail) => {
    expect(toolResultDetail(tool, result).detail).toEqual(detail);
  });

  it.each([
    ["currency_exchange", { fromCurrency: "EUR", toCurrency: "JPY" }, "I'll check the EUR → JPY rate", "EUR → JPY"],
    ["web_fetch", { url: "https://news.example/a" }, "I'll read the page on news.example", "https://news.example/a"],
    ["web_fetch", { url: "not a url" }, "I'll read the web page", "not a url"],
    ["mcp", { server: "git", tool: "log" }, "I'll run the log tool of git", "git/log"],
    ["agent", { name: "Scout", task: "map", turn: 2 }, "New instruction for Scout: map", "Scout"],
    ["remote_click", { x: 0.254, y: 0.5 }, "I'll click on the remote screen", "25%, 50%"],
    ["solve_equation", { equations: ["x+1=2", 3, "y=1"] }, "I'll solve the equation", "x+1=2, y=1"],
    ["frobnicate", { a: 1, b: " thing " }, "I'll run the frobnicate tool", "thing"],
  ])("announces %s", (tool, args, intent, target) => {
    expect(toolIntent(tool, args)).toBe(intent);
    expect(toolTarget(tool, args)).toBe(target);
  });

  it("announces in the chosen language", () => {
    setLocale("ko", false);
    expect(toolIntent("weather", { location: "Busan" })).toBe("Busan의 날씨를 확인할게요");
  });
});

describe("sub-agent cards", () => {
  it("follows a sub-agent from start to report", () => {
    const { p, emitted } = progress(null);
    p.applyRunEvent({ type: "tool_intent", tool: "agent", actionId: "a", args: { agentId: "s1", name: "Scout", task: "Look" } });
    p.applyRunEvent({ type: "status", agentId: "s1", toolExecutionStarted: true, tool: "read" });
    p.applyRunEvent({ type: "tool_result", agentId: "s1", tool: "read", result: { ok: true, error: "partial" } });
    expect(p.cards[0]).toMatchObject({ status: "problem", problem: "Read files failed: partial", steps: 1 });
    p.applyRunEvent({ type: "tool_result", tool: "agent", actionId: "a", result: { agentId: "s1", report: "\n  All good\nmore" } });
    expect(p.cards[0]).toMatchObject({ status: "done", step: "Handed in a report", report: "All good", problem: undefined });
    // Without a main stream the cards still go out, under an empty stream id.
    expect(emitted.filter((e) => e.eventType === "agents").every((e) => e.streamId === "")).toBe(true);
    p.applyRunEvent({ type: "status", agentId: "nobody", toolExecutionStarted: true, tool: "read" });
    expect(emitted.filter((e) => e.eventType === "agents")).toHaveLength(4);
  });
});
