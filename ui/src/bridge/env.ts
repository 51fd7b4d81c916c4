// What the bridge client needs from its page: the two halves of the page API,
// the window label, and the clock and random sources that tests replace.
import { currentWindowLabel, loadCore, loadEvents, type CoreApi, type EventApi } from "../shell/pageApi";

export interface BridgeEnv {
  core(): Promise<CoreApi>;
  events(): Promise<EventApi>;
  label(): string;
  now(): number;
  /** A random base-36 suffix for request ids. */
  randomSuffix(): string;
  uuid(): string;
  /** Dispatches a window event inside this page (for example "tavlinor:open-settings"). */
  dispatchWindowEvent(name: string, detail: unknown): void;
}

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export function pageEnv(): BridgeEnv {
  let core: Promise<CoreApi> | null = null;
  let events: Promise<EventApi> | null = null;
  return {
    // A failed load is retried on the next use, so a late-injected API still works.
    core: () => (core ??= loadCore().catch((e) => ((core = null), Promise.reject(e)))),
    events: () => (events ??= loadEvents().catch((e) => ((events = null), Promise.reject(e)))),
    label: currentWindowLabel,
    now: () => Date.now(),
    randomSuffix: () => Math.random().toString(36).slice(2, 10),
    uuid: () => crypto.randomUUID(),
    dispatchWindowEvent: (name, detail) => {
      const w = (globalThis as { window?: Window }).window;
      if (w && typeof CustomEvent === "function") w.dispatchEvent(new CustomEvent(name, { detail }));
    },
  };
}
