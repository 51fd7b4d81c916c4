export interface Envelope<T = unknown> {
  data: T | null;
  error: string | null;
  unavailable: boolean;
}

export type Json = Record<string, unknown>;

export type LegacyHandler = (args: Json | undefined, invoke: (command: string, args?: Json) => Promise<unknown>) => Promise<unknown>;

/** The legacy request of a handler: the `request` member, or an empty object. */
export function legacyRequest(args: Json | undefined): Json {
  const r = args?.request;
  return r && typeof r === "object" ? (r as Json) : {};
}

/**
 * Thread argument of chat operations: undefined is the current thread, a
 * non-empty string names a thread, anything else is the default thread (null).
 */
export type ThreadArg = string | null | undefined;

export function threadOf(value: unknown, current: string | null): string | null {
  if (value === undefined) return current;
  return typeof value === "string" && value !== "" ? value : null;
}

export function asObject(v: unknown): Json {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {};
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as Json).message === "string") return (e as Json).message as string;
  return String(e);
}
