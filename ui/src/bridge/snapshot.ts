// The workspace snapshot that chat results carry. The full loader assembles it
// from many native sources; until it is registered, a chat result carries the
// base state with the thread's recent history, which is all a chat needs.
import type { Json } from "./types";

export type AgentState = Json & { conversationHistory: Json[]; conversationHistoryHasMore: boolean };

export function defaultAgentState(): AgentState {
  return { conversationHistory: [], conversationHistoryHasMore: false };
}

export type SnapshotLoader = (thread: string | null) => Promise<AgentState>;
