// The one way from a page to the window shell. The shell injects
// `window.__TAVLINOR__` before any page script runs; outside the desktop
// application (a plain browser, a static preview) it is missing.

/** Called with the event's payload exactly as it was emitted. */
export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface PageApi {
  /** Label of the window this page runs in ("main", "pet", "teach", "document-viewer-…"). */
  label?: string;
  /** Resolves to the command's JSON result or rejects with its error message string. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  /** Reaches every window. */
  emit(event: string, payload?: unknown): Promise<void> | void;
  /** Reaches the one window with this label. */
  emitTo?(label: string, event: string, payload?: unknown): Promise<void> | void;
}

declare global {
  interface Window {
    __TAVLINOR__?: PageApi;
  }
}

export const RUNTIME_UNAVAILABLE =
  "The Tavlinor desktop runtime is not available on this page. Open it inside the Tavlinor app.";

function injected(): PageApi | undefined {
  const g = globalThis as { __TAVLINOR__?: PageApi; window?: Window };
  return g.window?.__TAVLINOR__ ?? g.__TAVLINOR__;
}

export interface CoreApi {
  invoke: PageApi["invoke"];
}

export interface EventApi {
  listen: PageApi["listen"];
  emit: PageApi["emit"];
  emitTo?: PageApi["emitTo"];
}

/** The invoke half of the page API; rejects when the page runs outside the shell. */
export async function loadCore(): Promise<CoreApi> {
  const api = injected();
  if (!api || typeof api.invoke !== "function") throw new Error(RUNTIME_UNAVAILABLE);
  return { invoke: (command, args) => api.invoke(command, args) };
}

/** The event half of the page API; rejects when the page runs outside the shell. */
export async function loadEvents(): Promise<EventApi> {
  const api = injected();
  if (!api || typeof api.listen !== "function" || typeof api.emit !== "function") {
    throw new Error(RUNTIME_UNAVAILABLE);
  }
  return {
    listen: (event, handler) => api.listen(event, handler),
    emit: (event, payload) => api.emit(event, payload),
    emitTo: typeof api.emitTo === "function" ? (label, event, payload) => api.emitTo!(label, event, payload) : undefined,
  };
}

/** The label of the current window; "main" when the shell gave none. */
export function currentWindowLabel(): string {
  const label = injected()?.label;
  return typeof label === "string" && label !== "" ? label : "main";
}

/** Field that every page-emitted event payload carries: the emitting window's label. */
export const SOURCE_WINDOW = "sourceWindow";

/** Stamps an object payload with the emitting window's label so that receivers can tell who sent it. */
export function stamped(payload: unknown, label: string = currentWindowLabel()): unknown {
  if (payload && typeof payload === "object" && !Array.isArray(payload)) {
    return { ...(payload as Record<string, unknown>), [SOURCE_WINDOW]: label };
  }
  return payload;
}

/** True when a page event's payload says it came from the window with this label. */
export function cameFrom(payload: unknown, label: string): boolean {
  return !!payload && typeof payload === "object" && (payload as Record<string, unknown>)[SOURCE_WINDOW] === label;
}
