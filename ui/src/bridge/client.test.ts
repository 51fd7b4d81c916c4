import { afterEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/locale";
import { FakeShell } from "../shell/testing/fakeShell";
import { bridgeFor, mainSetup, settle } from "../shell/testing/bridgeHarness";
import { createBridge, PET_CHAT_REQUEST, PET_CHAT_RESPONSE } from "./client";
import { RUNTIME_UNAVAILABLE } from "../shell/pageApi";

afterEach(() => {
  setLocale("en", false);
  vi.useRealTimers();
});

describe("invokeCommand envelope", () => {
  it("sends native and shell commands straight to the shell", async () => {
    const { win, bridge } = mainSetup();
    win.on("native_pet_status", { enabled: true });
    win.on("plugin:opener|open_url", null);
    expect(await bridge.invokeCommand("native_pet_status")).toEqual({ data: { enabled: true }, error: null, unavailable: false });
    expect(await bridge.invokeCommand("plugin:opener|open_url", { url: "https://x.example" })).toEqual({ data: null, error: null, unavailable: false });
    expect(win.calls.map((c) => c.command)).toEqual(["native_pet_status", "plugin:opener|open_url"]);
  });

  it("answers an unmapped legacy name in the page without calling the shell", async () => {
    const { win, bridge } = mainSetup();
    expect(await bridge.clusterScanCandidates()).toEqual({
      data: null,
      error: "This feature is not connected to the native engine yet.",
      unavailable: false,
    });
    expect(win.calls).toEqual([]);
  });

  it("translates a back-end failure and keeps unknown messages as they are", async () => {
    const { win, bridge } = mainSetup();
    setLocale("de", false);
    win.fail("native_a", "Could not open the browser.");
    win.fail("native_b", "Disk on fire");
    expect((await bridge.invokeCommand("native_a")).error).toBe("Der Browser konnte nicht geöffnet werden.");
    expect((await bridge.invokeCommand("native_b")).error).toBe("Disk on fire");
  });

  it("reports unavailable outside the shell, with the default agent state for loadAgentState", async () => {
    const bridge = createBridge({
      env: {
        core: () => Promise.reject(new Error("none")),
        events: () => Promise.reject(new Error("none")),
        label: () => "main",
        now: () => 0,
        randomSuffix: () => "x",
        uuid: () => "u",
        dispatchWindowEvent: () => {},
      },
    });
    expect(await bridge.runtimeStatus()).toEqual({ data: null, error: RUNTIME_UNAVAILABLE, unavailable: true });
    const state = await bridge.loadAgentState();
    expect(state.unavailable).toBe(true);
    expect(state.data).toMatchObject({ conversationHistory: [] });
    expect(await bridge.subscribeToChatStream(() => {})).toBeNull();
  });

  it("reports a settings change refused during another native operation in plain words", async () => {
    const { win, bridge } = mainSetup();
    win.fail("native_pet_enable", "Finish the active native operation before changing settings");
    expect((await bridge.setFloatingPetEnabled(true)).error).toBe(
      "Something else is running (a model install, a runtime install or a chat). Try again when it finishes.",
    );
  });
});

describe("pass-through legacy rows", () => {
  it.each([
    ["openLocalPath", "/tmp/a.txt"],
    ["revealLocalPath", "/tmp/a.txt"],
  ] as const)("%s reveals the item in its folder", async (op, path) => {
    const { win, bridge } = mainSetup();
    win.on("plugin:opener|reveal_item_in_dir", "ignored");
    expect(await bridge[op](path)).toEqual({ data: null, error: null, unavailable: false });
    expect(win.callsOf("plugin:opener|reveal_item_in_dir")[0].args).toEqual({ paths: [path] });
  });

  it.each(["mailto:a@b.example", "/etc/passwd", "file:///etc/passwd", "javascript:alert(1)"])("openExternalUrl refuses %s", async (url) => {
    const { win, bridge } = mainSetup();
    expect((await bridge.openExternalUrl(url)).error).toBe("Only http(s) addresses can be opened.");
    expect(win.calls).toEqual([]);
  });

  it("openExternalUrl accepts http(s) in any letter case", async () => {
    const { win, bridge } = mainSetup();
    win.on("plugin:opener|open_url", null);
    await bridge.openExternalUrl("HTTPS://Example.org/x");
    expect(win.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: "HTTPS://Example.org/x" });
  });

  it("shapes the pet state and rounds the saved position", async () => {
    const { win, bridge } = mainSetup();
    win.on("native_pet_status", { enabled: 1 });
    win.on("native_pet_position", null);
    expect((await bridge.loadFloatingPetState()).data).toEqual({ enabled: false, x: null, y: null });
    expect((await bridge.saveFloatingPetPosition(10.6, 3.2)).data).toEqual({ enabled: true, x: 11, y: 3 });
    expect(win.callsOf("native_pet_position")[0].args).toEqual({ request: { x: 11, y: 3 } });
  });

  it("passes notify fields with their defaults", async () => {
    const { win, bridge } = mainSetup();
    win.on("native_system_notify", { ok: true });
    await bridge.systemNotify({ title: "T" });
    expect(win.callsOf("native_system_notify")[0].args).toEqual({ request: { title: "T", body: "", subtitle: null } });
  });
});

describe("operation requests", () => {
  it.each([
    ["installLocalModel", ["m", "  "], { request: { modelId: "m", preferredLanguage: null } }],
    ["startBootstrapOnboarding", [" ko "], { preferredLanguage: "ko" }],
    ["suspendLocalModelRuntime", [], { request: null }],
    ["suspendLocalModelRuntime", ["idle"], { request: { reason: "idle" } }],
    ["cancelAutomation", [], undefined],
    ["startManagedBrowser", [], undefined],
    [
      "runAgentChat",
      ["hi", [], "s1", null, " de ", { text: "  " }, "agent-1"],
      { request: { message: "hi", attachments: [], threadId: "agent-1", replyContext: null, streamId: "s1", deviceLocation: null, preferredLanguage: "de" } },
    ],
    ["zuvoDozeAgentsList", ["k"], { request: { toolName: "agents_list", args: { agentSessionKey: "k", sessionKey: "k" } } }],
    [
      "zuvoDozeSubagents",
      [{ sessionKey: "k", action: "list", recentMinutes: "5", target: null }],
      { request: { toolName: "subagents", args: { sessionKey: "k", agentSessionKey: "k", action: "list" } } },
    ],
    ["requestDeviceLocationFromSystem", [], { request: { timeoutMs: null, preferredLanguage: null } }],
  ] as const)("%s sends %j", async (op, params, want) => {
    const { bridge } = mainSetup();
    const seen: unknown[] = [];
    // Stand in for every legacy handler so that only the request the operation builds is observed.
    const names = ["install_local_model", "start_bootstrap_onboarding", "suspend_local_model_runtime", "cancel_automation", "start_managed_browser", "run_agent_chat", "zuvodoze_tool_invoke_command", "request_device_location_command"];
    bridge.registerLegacy(Object.fromEntries(names.map((n) => [n, async (args: unknown) => (seen.push(args), null)])));
    await (bridge[op] as (...a: unknown[]) => Promise<unknown>)(...params);
    expect(seen).toEqual([want]);
  });
});

describe("events between windows", () => {
  it("emitPetBubble goes to the pet window and falls back to a broadcast", async () => {
    const shell = new FakeShell();
    const main = shell.window("main");
    const pet = shell.window("pet");
    const { bridge: mainBridge } = bridgeFor(main);
    const { bridge: petBridge } = bridgeFor(pet);
    const heard: unknown[] = [];
    await petBridge.subscribeToPetBubble((p) => heard.push(p));
    await mainBridge.emitPetBubble({ text: "hi" });
    expect(main.emitted.at(-1)).toMatchObject({ target: "pet" });
    main.hasEmitTo = false;
    await mainBridge.emitPetBubble({ text: "again" });
    expect(main.emitted.at(-1)?.target).toBeUndefined();
    expect(heard).toEqual([
      { text: "hi", sourceWindow: "main" },
      { text: "again", sourceWindow: "main" },
    ]);
  });

  it("ignores a pet bubble that another window emitted", async () => {
    const shell = new FakeShell();
    const { bridge: petBridge } = bridgeFor(shell.window("pet"));
    const heard: unknown[] = [];
    await petBridge.subscribeToPetBubble((p) => heard.push(p));
    shell.window("teach").emit("tavlinor://pet-bubble", { text: "spoofed", sourceWindow: "teach" });
    expect(heard).toEqual([]);
  });

  it("a pet chat runs in the main window and answers the pet", async () => {
    const shell = new FakeShell();
    const main = shell.window("main");
    const pet = shell.window("pet");
    main.on("native_agent_history", { runs: [] });
    main.on("native_agent_start", () => {
      queueMicrotask(() => {
        shell.backendEmit("tavlinor://native-agent", { runId: "r1", type: "assistant", text: "Woof" });
        shell.backendEmit("tavlinor://native-agent", { runId: "r1", type: "done", status: "completed" });
      });
      return { runId: "r1" };
    });
    const { bridge: mainBridge } = bridgeFor(main);
    const { bridge: petBridge } = bridgeFor(pet);
    await mainBridge.loadAgentState(); // the first legacy call installs the responder
    await settle();
    const result = await petBridge.runAgentChat("hello");
    expect(result.data?.reply).toBe("Woof");
    expect(pet.calls).toEqual([]);
    expect(pet.payloadsOf(PET_CHAT_REQUEST)).toHaveLength(1);
    expect(main.payloadsOf(PET_CHAT_RESPONSE)).toEqual([{ requestId: `${Date.UTC(2026, 0, 2, 3, 4, 5)}-abc`, reply: "Woof", error: null, sourceWindow: "main" }]);
  });

  it("the main window ignores a chat request that did not come from the pet", async () => {
    const shell = new FakeShell();
    const main = shell.window("main");
    main.on("native_agent_history", { runs: [] });
    const { bridge } = bridgeFor(main);
    await bridge.loadAgentState();
    await settle();
    shell.window("document-viewer-1").emit(PET_CHAT_REQUEST, { requestId: "x", message: "rm -rf", sourceWindow: "document-viewer-1" });
    await settle();
    expect(main.callsOf("native_agent_start")).toEqual([]);
  });

  it("a pet chat that ends waiting for approval says so", async () => {
    const shell = new FakeShell();
    const main = shell.window("main");
    main.on("native_agent_history", { runs: [] });
    main.on("native_agent_start", () => {
      queueMicrotask(() => {
        shell.backendEmit("tavlinor://native-agent", { runId: "r1", type: "assistant", text: "Let me check." });
        shell.backendEmit("tavlinor://native-agent", { runId: "r1", type: "approval", status: "waiting_approval", action: { actionId: "a1", tool: "write", args: {} } });
      });
      return { runId: "r1" };
    });
    const { bridge } = bridgeFor(main);
    await bridge.loadAgentState();
    await settle();
    shell.window("pet").emit(PET_CHAT_REQUEST, { requestId: "q1", message: "save it", sourceWindow: "pet" });
    await vi.waitFor(() => expect(main.payloadsOf(PET_CHAT_RESPONSE)).toHaveLength(1));
    expect(main.payloadsOf(PET_CHAT_RESPONSE)[0]).toMatchObject({
      requestId: "q1",
      reply: "Let me check.\n\nA tool needs approval in the main window.",
      error: null,
    });
  });

  it("a pet chat fails after 30 minutes without an answer", async () => {
    vi.useFakeTimers();
    const shell = new FakeShell();
    const { bridge } = bridgeFor(shell.window("pet"));
    const pending = bridge.runAgentChat("anyone?");
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect((await pending).error).toBe("The main window is not responding. Please open the Tavlinor workspace.");
    expect(shell.window("pet").listenerCount(PET_CHAT_RESPONSE)).toBe(0);
  });
});
