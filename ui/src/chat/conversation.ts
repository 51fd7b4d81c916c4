// Assembles the messages of a chat thread from the workspace snapshot: history
// turns, a pending choice, approval or resume, the welcome or first-run message,
// and the agent team's feed and reports.
import { t } from "../i18n/locale";

export interface ReplyContext {
  messageId: string | null;
  turnId: string | null;
  role: string | null;
  author: string | null;
  text: string | null;
  source: string | null;
  createdAt: string | null;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  createdAt?: string;
  turnId?: string;
  attachments?: unknown[];
  replyContext?: ReplyContext | null;
  pending?: boolean;
  choiceRequest?: unknown;
  approvalRequest?: unknown;
  resumeRequest?: { computerTask: unknown };
  speaker?: { agentId: string; name: string; template: string; handoff: boolean };
  teamReport?: { agentId: unknown; agent: unknown; priority: unknown };
}

export interface HistoryTurn {
  id: string;
  createdAt?: string;
  userMessage?: string;
  userMessages?: string[];
  assistantMessage?: string;
  attachments?: unknown[];
  replyContext?: unknown;
}

export const WELCOME_TEXT =
  "Execution-first chat is ready. Conversation context is preserved, and requested actions continue as runnable workflows.";
export const WELCOME_MESSAGE: ChatMessage = { id: "welcome", role: "assistant", content: WELCOME_TEXT };
export const BOOTSTRAP_MESSAGE_ID = "assistant-bootstrap-initial";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");

const CONTEXT_FIELDS = ["messageId", "turnId", "role", "author", "text", "source", "createdAt"] as const;

export function normalizeReplyContext(value: unknown): ReplyContext | null {
  const v = obj(value);
  if (str(v.text).trim() === "") return null;
  const out = {} as Record<(typeof CONTEXT_FIELDS)[number], string | null>;
  for (const f of CONTEXT_FIELDS) out[f] = str(v[f]).trim() || null;
  return out;
}

export function turnMessages(turn: HistoryTurn): ChatMessage[] {
  let users = (Array.isArray(turn.userMessages) ? turn.userMessages : []).map((m) => str(m).trim()).filter(Boolean);
  if (!users.length && str(turn.userMessage).trim()) users = [str(turn.userMessage).trim()];
  const out: ChatMessage[] = users.map((content, i) => {
    const last = i === users.length - 1;
    return {
      id: i === 0 ? `${turn.id}-user` : `${turn.id}-user-${i + 1}`,
      role: "user",
      content,
      createdAt: turn.createdAt,
      turnId: turn.id,
      attachments: last ? (Array.isArray(turn.attachments) ? turn.attachments : []) : [],
      replyContext: last ? normalizeReplyContext(turn.replyContext) : null,
    };
  });
  if (str(turn.assistantMessage).trim()) {
    out.push({ id: `${turn.id}-assistant`, role: "assistant", content: str(turn.assistantMessage), createdAt: turn.createdAt, turnId: turn.id });
  }
  return out;
}

function timeOf(m: ChatMessage): number {
  const ms = m.createdAt ? Date.parse(m.createdAt) : NaN;
  return Number.isFinite(ms) ? ms : 0;
}

export function mergeHistoryTurns(messages: ChatMessage[], history: HistoryTurn[]): ChatMessage[] {
  const shown = new Set(messages.map((m) => m.turnId).filter(Boolean));
  const fresh = history.filter((turn) => !shown.has(turn.id));
  if (!fresh.length) return messages;
  return [...messages, ...fresh.flatMap(turnMessages)].sort((a, b) => timeOf(a) - timeOf(b));
}

export function withBootstrapMessage(messages: ChatMessage[], text: string): ChatMessage[] {
  const trimmed = str(text).trim();
  const rest = messages.filter((m) => m.id !== BOOTSTRAP_MESSAGE_ID);
  if (!trimmed) return rest;
  return [
    { id: BOOTSTRAP_MESSAGE_ID, role: "assistant", content: trimmed },
    ...rest.filter((m) => !(m.role === "assistant" && !m.pending && m.content.trim() === trimmed)),
  ];
}

export function conversationMessages(snapshot: unknown, now: number = Date.now()): ChatMessage[] {
  const s = obj(snapshot);
  const history = (Array.isArray(s.conversationHistory) ? s.conversationHistory : []) as HistoryTurn[];
  const bootstrapPending = s.workspaceBootstrapPending === true;
  let messages: ChatMessage[] = history.flatMap(turnMessages);
  if (!history.length) messages = bootstrapPending ? [] : [{ ...WELCOME_MESSAGE, content: t(WELCOME_TEXT) }];

  const choice = s.pendingChoice ? obj(s.pendingChoice) : null;
  const approval = s.pendingApproval ? obj(s.pendingApproval) : null;
  const resume = s.pendingResume ? obj(s.pendingResume) : null;
  const nowIso = new Date(now).toISOString();
  if (choice) {
    const last = messages[messages.length - 1];
    if (last && last.role === "assistant" && last.content.trim() === str(choice.message).trim()) {
      messages = [...messages.slice(0, -1), { ...last, choiceRequest: choice }];
    } else {
      messages = [...messages, { id: `choice-${str(choice.id)}`, role: "assistant", content: str(choice.message), createdAt: nowIso, choiceRequest: choice }];
    }
  } else if (approval) {
    messages = [...messages, { id: `approval-${str(approval.id)}`, role: "assistant", content: str(approval.message), createdAt: nowIso, approvalRequest: approval }];
  } else if (resume) {
    messages = [
      ...messages,
      { id: `resume-${str(resume.id)}`, role: "assistant", content: str(resume.message), createdAt: nowIso, resumeRequest: { computerTask: resume.computerTask } },
    ];
  }

  const bootstrap = str(s.bootstrapAssistantMessage).trim();
  if (bootstrapPending && !history.length && bootstrap && !messages.some((m) => m.role === "assistant" && !m.pending && m.content === bootstrap)) {
    messages = withBootstrapMessage(messages, bootstrap);
  }
  return messages;
}

function isoFromMs(ms: unknown): string | undefined {
  return typeof ms === "number" && Number.isFinite(ms) ? new Date(ms).toISOString() : undefined;
}

export function teamFeedMessage(item: unknown, agents: unknown): ChatMessage {
  const it = obj(item);
  const message: ChatMessage = {
    id: `team-feed-${str(it.id)}`,
    role: it.kind === "user" || it.role === "user" ? "user" : "assistant",
    createdAt: isoFromMs(it.atMs),
    content: str(it.text),
  };
  if (typeof it.agentId === "string") {
    const roster = (Array.isArray(agents) ? agents : []).map(obj).find((a) => a.id === it.agentId);
    message.speaker = {
      agentId: it.agentId,
      name: str(roster?.name) || str(it.agent),
      template: str(roster?.template),
      handoff: it.kind === "handoff",
    };
  }
  return message;
}

const PRIORITY_LABEL: Record<string, string> = { high: "High", low: "Low" };

export function insertTeamReports(messages: ChatMessage[], reports: unknown): ChatMessage[] {
  let out = [...messages];
  for (const raw of Array.isArray(reports) ? reports : []) {
    const r = obj(raw);
    if (!r.toLead) continue;
    const id = `team-report-${str(r.id)}`;
    if (out.some((m) => m.id === id)) continue;
    const priority = t(PRIORITY_LABEL[str(r.priority)] ?? "Normal");
    const message: ChatMessage = {
      id,
      role: "assistant",
      createdAt: isoFromMs(r.atMs),
      teamReport: { agentId: r.agentId, agent: r.agent, priority: r.priority },
      content: `${t("{agent} sent a report: {title}", { agent: str(r.agent), title: str(r.title) })}\n\n${t("Judged priority: {priority}", { priority })}\n\n${str(r.text)}`,
    };
    const at = typeof r.atMs === "number" ? r.atMs : Infinity;
    const before = out.findIndex((m) => !m.pending && timeOf(m) > at);
    out = before < 0 ? [...out, message] : [...out.slice(0, before), message, ...out.slice(before)];
  }
  return out;
}
