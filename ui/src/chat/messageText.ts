// What the chat shows of a model reply: tool-call markup, thinking channels and
// directive JSON are removed, and a reply that is still streaming never flashes
// half-written JSON or code fences.
import { decodeJsonStringPrefix } from "../bridge/finalText";

export const THINKING_CHANNELS = new Set(["thought", "thinking", "reasoning", "analysis"]);
export const ANSWER_CHANNELS = new Set(["assistant", "final", "answer"]);

export function normalizeNewlines(value: unknown): string {
  return typeof value === "string" ? value.replace(/\r\n?/g, "\n") : "";
}

const TOOL_CODE_BLOCK = /```tool_code\s[\s\S]*?(?:\s```|$)/g;
const TOOL_CALL_BLOCK = /<\|tool_call>[\s\S]*?(?:<tool_call\|>|$)/g;
const CALL_PREFIX = /^\s*call:[A-Za-z0-9_.-]+\{/;

/** Skips a braced body that starts right after `open`; the index after its closing brace, or -1. */
function skipBraced(text: string, open: number): number {
  let depth = 1;
  let inString = false;
  for (let i = open; i < text.length; i++) {
    const ch = text[i];
    if (inString) {
      if (ch === "\\") i++;
      else if (ch === '"') inString = false;
    } else if (ch === '"') inString = true;
    else if (ch === "{") depth++;
    else if (ch === "}" && --depth === 0) return i + 1;
  }
  return -1;
}

export function stripToolCalls(text: string): string {
  let s = normalizeNewlines(text).replace(TOOL_CODE_BLOCK, "").replace(TOOL_CALL_BLOCK, "");
  const m = CALL_PREFIX.exec(s);
  if (m) {
    const end = skipBraced(s, m[0].length);
    if (end >= 0) s = s.slice(end).replace(/^\s+/, "");
  }
  return s.trim();
}

const CHANNEL_MARKER = /<\|?\s*channel\s*>/gi;
const LEAD_IN = /^\s*(?:[:>|-]\s*)*/;
const CHANNEL_WORD = /^[A-Za-z][A-Za-z0-9_-]{1,31}(?=[\s:>|-]|$)/;

function hasChannelMarkers(text: string): boolean {
  CHANNEL_MARKER.lastIndex = 0;
  return CHANNEL_MARKER.test(text);
}

export function visibleReply(text: string): string {
  const stripped = stripToolCalls(text);
  if (!stripped) return "";
  const markers = [...stripped.matchAll(CHANNEL_MARKER)];
  if (!markers.length) return stripped;
  let reply = "";
  markers.forEach((m, i) => {
    const start = m.index! + m[0].length;
    const end = i + 1 < markers.length ? markers[i + 1].index! : stripped.length;
    let segment = stripped.slice(start, end).replace(LEAD_IN, "");
    const word = CHANNEL_WORD.exec(segment);
    if (word) {
      const name = word[0].toLowerCase();
      if (THINKING_CHANNELS.has(name)) return;
      if (ANSWER_CHANNELS.has(name)) segment = segment.slice(word[0].length).replace(LEAD_IN, "");
    }
    if (segment.trim()) reply = segment.trim();
  });
  return reply;
}

const ASSISTANT_REPLY_KEY = /"assistantReply"\s*:\s*"/;

function hiddenWhileStreaming(raw: string): boolean {
  const s = raw.replace(/^\s+/, "");
  return (
    s.startsWith("```tool_code") ||
    s.includes("<|tool_call>") ||
    /^`{1,2}\s*$/.test(s) ||
    /^`{3,}[A-Za-z0-9_+-]*\n?$/.test(s) ||
    s.startsWith("{") ||
    /^`{1,3}json/i.test(s) ||
    (s.startsWith("`") && /"(?:assistantReply|mode|capabilityKind)"\s*:/.test(s))
  );
}

/** The part of a streamed reply that may be shown now; "" while nothing showable has arrived. */
export function extractAssistantReply(raw: string): string {
  const text = normalizeNewlines(raw);
  const key = ASSISTANT_REPLY_KEY.exec(text);
  if (key) return visibleReply(decodeJsonStringPrefix(text.slice(key.index + key[0].length)));
  if (hasChannelMarkers(text)) return visibleReply(text);
  const stripped = stripToolCalls(text);
  if (stripped !== text.trim()) return hasChannelMarkers(stripped) ? visibleReply(stripped) : stripped;
  if (hiddenWhileStreaming(text)) return "";
  return visibleReply(text);
}

export function replyPreview(text: string): string {
  const v = visibleReply(text).replace(/\s+/g, " ").trim();
  return v.length <= 150 ? v : `${v.slice(0, 149).trimEnd()}…`;
}

function canonical(s: string): string {
  return s
    .split("\n")
    .map((l) => l.trim())
    .join("\n")
    .replace(/[ \t]+/g, " ")
    .replace(/\n+/g, "\n")
    .trim();
}

function structureScore(s: string): number {
  const lines = s.split("\n");
  const bullets = lines.filter((l) => /^\s*[-*•] /.test(l)).length;
  const numbered = lines.filter((l) => /^\s*\d+[.)] /.test(l)).length;
  const breaks = (s.match(/\n{2,}/g) ?? []).length;
  return 2 * bullets + 2 * numbered + breaks;
}

/** Whether the candidate version of a reply should replace the current one. */
export function isBetterText(current: string, candidate: string): boolean {
  const cur = normalizeNewlines(current).trim();
  const cand = normalizeNewlines(candidate).trim();
  if (!cand) return false;
  if (!cur) return true;
  const cc = canonical(cur);
  const cd = canonical(cand);
  if (!cd) return false;
  if (!cc) return true;
  if (cc === cd) {
    const a = structureScore(cur);
    const b = structureScore(cand);
    return b > a || (b === a && cand.length > cur.length);
  }
  return cd.startsWith(cc) && cd.length > cc.length;
}

export function pickBetterText(current: string, candidate: string): string {
  const cur = visibleReply(current).trim();
  const cand = visibleReply(candidate).trim();
  if (!cand) return cur;
  if (!cur || isBetterText(cur, cand)) return cand;
  return cur;
}
