// Builds bridge clients wired to windows of a fake shell, for tests.
import { vi } from "vitest";
import { createBridge } from "../../bridge/client";
import type { BridgeEnv } from "../../bridge/env";
import { FakeShell, type FakeWindow } from "./fakeShell";

export const NOW = Date.UTC(2026, 0, 2, 3, 4, 5);

export function envFor(win: FakeWindow) {
  let n = 0;
  return {
    core: () => win.core(),
    events: () => win.events(),
    label: () => win.label,
    now: () => NOW,
    randomSuffix: () => "abc",
    uuid: () => `uuid-${++n}`,
    dispatchWindowEvent: vi.fn<(name: string, detail: unknown) => void>(),
  } satisfies BridgeEnv;
}

export function bridgeFor(win: FakeWindow) {
  const env = envFor(win);
  return { env, bridge: createBridge({ env }) };
}

/** A shell with a main window whose history is empty; more answers are added by the test. */
export function mainSetup() {
  const shell = new FakeShell();
  const win = shell.window("main");
  win.on("native_agent_history", { runs: [] });
  const { bridge, env } = bridgeFor(win);
  return { shell, win, bridge, env };
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export function runEvent(shell: FakeShell, payload: Record<string, unknown>): void {
  shell.backendEmit("tavlinor://native-agent", { runKind: "main", ...payload });
}
