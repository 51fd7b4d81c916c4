// A stand-in for the window shell's page API, for tests of pages and of the
// bridge client. Each window answers commands from a script, records every call
// and every event it emits, and routes events between the windows of one shell
// the way the real shell does.
import type { CoreApi, EventHandler, EventApi, PageApi, Unlisten } from "../pageApi";

export type Answer = (args: Record<string, unknown> | undefined, call: RecordedCall) => unknown;

export interface RecordedCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export interface EmittedEvent {
  event: string;
  payload: unknown;
  /** The window label given to emitTo; absent for a broadcast. */
  target?: string;
}

/** A command failure as the shell delivers it: a plain message string. */
export class CommandFailure {
  constructor(readonly message: string) {}
}

export class FakeShell {
  readonly windows = new Map<string, FakeWindow>();
  /** Every event any window or the back end emitted, in order. */
  readonly log: (EmittedEvent & { from: string })[] = [];

  window(label: string): FakeWindow {
    let w = this.windows.get(label);
    if (!w) {
      w = new FakeWindow(this, label);
      this.windows.set(label, w);
    }
    return w;
  }

  /** An event from the back end to one window (default "main"), or to all when target is null. */
  backendEmit(event: string, payload: unknown, target: string | null = "main"): void {
    this.route("backend", event, payload, target ?? undefined);
  }

  route(from: string, event: string, payload: unknown, target?: string): void {
    this.log.push({ from, event, payload, target });
    for (const w of this.windows.values()) {
      // A window hears broadcasts, events addressed to it, and the events it addressed elsewhere.
      if (target === undefined || w.label === target || w.label === from) w.deliver(event, payload);
    }
  }
}

export class FakeWindow implements PageApi {
  readonly calls: RecordedCall[] = [];
  readonly emitted: EmittedEvent[] = [];
  private readonly scripted = new Map<string, Answer[]>();
  private readonly standing = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  /** When false, emitTo is missing, as in an older shell. */
  hasEmitTo = true;
  /** When set, emitTo rejects with this message. */
  emitToFails: string | null = null;

  constructor(readonly shell: FakeShell, readonly label: string) {}

  /** Answers every call of the command with fn (unless a one-off answer is queued). */
  on(command: string, fn: Answer | unknown): this {
    this.standing.set(command, typeof fn === "function" ? (fn as Answer) : () => fn);
    return this;
  }

  /** Queues one answer for the next call of the command. */
  once(command: string, fn: Answer | unknown): this {
    const queue = this.scripted.get(command) ?? [];
    queue.push(typeof fn === "function" ? (fn as Answer) : () => fn);
    this.scripted.set(command, queue);
    return this;
  }

  /** Makes every call of the command fail with the message (a one-off when once is true). */
  fail(command: string, message: string, once = false): this {
    const fn: Answer = () => {
      throw new CommandFailure(message);
    };
    return once ? this.once(command, fn) : this.on(command, fn);
  }

  callsOf(command: string): RecordedCall[] {
    return this.calls.filter((c) => c.command === command);
  }

  async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    const call = { command, args };
    this.calls.push(call);
    const queue = this.scripted.get(command);
    const fn = queue && queue.length ? queue.shift()! : this.standing.get(command);
    if (!fn) throw `unknown command ${command}`;
    try {
      return await fn(args, call);
    } catch (e) {
      // The real shell rejects with the back end's message string, never an Error object.
      throw e instanceof CommandFailure ? e.message : e;
    }
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => {
      set.delete(handler);
    };
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload });
    this.shell.route(this.label, event, payload);
  }

  get emitTo(): PageApi["emitTo"] {
    if (!this.hasEmitTo) return undefined;
    return async (target: string, event: string, payload?: unknown) => {
      if (this.emitToFails) throw this.emitToFails;
      this.emitted.push({ event, payload, target });
      this.shell.route(this.label, event, payload, target);
    };
  }

  deliver(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  /** Events this window emitted under one name, payloads only. */
  payloadsOf(event: string): unknown[] {
    return this.emitted.filter((e) => e.event === event).map((e) => e.payload);
  }

  /** The halves of the page API that the bridge client loads, bound to this window. */
  core(): Promise<CoreApi> {
    return Promise.resolve({ invoke: (c, a) => this.invoke(c, a) });
  }

  events(): Promise<EventApi> {
    return Promise.resolve({
      listen: (e, h) => this.listen(e, h),
      emit: (e, p) => this.emit(e, p),
      emitTo: this.emitTo,
    });
  }

  /** Makes this window the page API of the current global scope. */
  install(): this {
    (globalThis as { __TAVLINOR__?: PageApi }).__TAVLINOR__ = this;
    return this;
  }
}

export function uninstallPageApi(): void {
  delete (globalThis as { __TAVLINOR__?: PageApi }).__TAVLINOR__;
}
