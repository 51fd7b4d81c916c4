// Agent chats of a page: starts native runs, follows their events, streams what
// the view must show, and settles each chat into one result.
import { t, tError } from "../i18n/locale";
import { stamped } from "../shell/pageApi";
import type { BridgeEnv } from "./env";
import { extractFinalText } from "./finalText";
import { clip, finishedParts, mergeWorkPlan, RunProgress, toolLabel, toolIntent, toolResultDetail, isFailedToolResult, CORRECTION_NOTICE, retryLine, type ReasoningPart } from "./progress";
import type { AgentState } from "./snapshot";
import { asObject, errorText, legacyRequest, threadOf, type Json, type LegacyHandler } from "./types";

export const CHAT_STREAM_EVENT = "tavlinor://chat-stream";
export const RUN_EVENT = "tavlinor://native-agent";
export const RUN_RESUMED_EVENT = "tavlinor://bridge-run-resumed";

export const MAIN_BUFFER_LIMIT = 256;
export const AUX_BUFFER_LIMIT = 1024;
export const RUN_TIMEOUT_MS = 1_800_000;
export const START_RETRY_MS = 2000;
const START_RETRY_LIMIT_S = 900;
export const ATTACHMENT_LIMIT = 20;
const APPROVAL_JSON_LIMIT = 4000;

export const MSG_APPROVAL_WAITING = "A tool request is waiting for approval. Approve or deny it first.";
export const MSG_NO_APPROVAL = "No request is waiting for approval.";
export const MSG_ATTACHMENT_MISSING = "Could not find the attachment. Please attach it again.";
export const MSG_ATTACHMENT_TYPE =
  "You can attach only images (PNG/JPEG/WebP), .txt/.md/.csv/.json, and Excel, Word or PowerPoint (.xlsx/.docx/.pptx) files.";
export const MSG_ONLY_UTF8 = "only UTF-8 text files can be attached.";
export const MSG_RUN_FAILED_REPLY =
  "Something went wrong inside Tavlinor, so I couldn't finish this answer. Please try again; if it keeps happening, try a simpler request.";
export const MSG_TIMED_OUT = "The native run timed out.";
export const MSG_APPROVED_FAILED = "Could not process the approved action.";
export const MSG_RUN_ENDED_AS = "The run ended as '{status}'.";
export const MSG_ASKED_TO_CANCEL = "Asked to cancel.";
export const MSG_NO_TASK = "No task is running.";
export const UPLOAD_PREFIX = "bridge-upload:";

export type Outcome = { kind: "approval"; action: Json } | { kind: "error"; text: string } | { kind: "done"; status: string };

interface Waiter {
  runId: string;
  texts: string[];
  errors: string[];
  resolve: (o: Outcome) => void;
}

interface PendingApproval {
  runId: string;
  action: Json;
  message: string;
  thread: string | null;
}

interface AuxStream {
  streamId: string;
  runId: string | null;
  cancelled: boolean;
  receive: ((e: Json) => void) | null;
  approval: Json | null;
}

interface StoredAttachment {
  name: string;
  mimeType: string;
  bytesBase64: string;
  pngName?: string;
}

export interface ApprovalRequest {
  id: string;
  nativeAction: Json;
  nativeRunId: string | null;
  message: string;
  reason: string;
  riskLevel: "medium";
  approveLabel: string;
  denyLabel: string;
  createdAt: string;
}

export interface ChatResult {
  reply: string;
  state: AgentState;
  createdMemories: unknown[];
  createdSkills: unknown[];
  createdWorkflows: unknown[];
  createdTasks: unknown[];
  automation: unknown;
  choiceRequest: unknown;
  approvalRequest: ApprovalRequest | null;
  resumeRequest: unknown;
  turnId?: string | null;
  reasoning?: ReasoningPart[];
}

export function chatResult(reply: string, state: AgentState): ChatResult {
  return {
    reply,
    state,
    createdMemories: [],
    createdSkills: [],
    createdWorkflows: [],
    createdTasks: [],
    automation: null,
    choiceRequest: null,
    approvalRequest: null,
    resumeRequest: null,
  };
}

export function approvalRequestFor(action: Json, runId: string | null, now: number): ApprovalRequest {
  let message = t("Approval requested for: {tool}", { tool: String(action.tool ?? "") });
  let json: string | undefined;
  try {
    json = action.args === undefined ? undefined : JSON.stringify(action.args, null, 2);
  } catch {
    json = undefined;
  }
  if (json !== undefined) message += `\n${json.length > APPROVAL_JSON_LIMIT ? `${json.slice(0, APPROVAL_JSON_LIMIT)}…` : json}`;
  return {
    id: String(action.actionId ?? ""),
    nativeAction: action,
    nativeRunId: runId,
    message,
    reason: t("Tavlinor asks before running this tool. Check what it targets and what it will do."),
    riskLevel: "medium",
    approveLabel: t("Allow once"),
    denyLabel: t("Deny"),
    createdAt: new Date(now).toISOString(),
  };
}

/** Appends the model-facing device-location line; never translated. */
export function appendDeviceLocation(message: string, location: unknown): string {
  const loc = asObject(location);
  if (loc.source === "unavailable") {
    return `${message}\n\n[Current device location: not available, because location access is off or no position came. Do not guess the place. Tell the user location access is needed for "here" and ask which city, or answer for a city they named.]`;
  }
  const { latitude, longitude } = loc;
  if (typeof latitude !== "number" || !Number.isFinite(latitude) || typeof longitude !== "number" || !Number.isFinite(longitude)) {
    return message;
  }
  const label = typeof loc.label === "string" && loc.label.trim() !== "" ? `, ${loc.label.trim().slice(0, 80)}` : "";
  return `${message}\n\n[Current device location: latitude ${latitude.toFixed(4)}, longitude ${longitude.toFixed(4)}${label}. For weather here, call weather with these as numbers: {"latitude": ..., "longitude": ...}]`;
}

const LOCATION_TAIL = /\n\n\[(?:Current device location|현재 기기 위치): [^]*\]$/;

/** A stored user message without the device-location block that the chat appended. */
export function withoutDeviceLocation(text: string): string {
  return text.replace(LOCATION_TAIL, "");
}

const IMAGE_TYPES = /^image\/(png|jpeg|webp)$/i;
const TEXT_NAMES = /\.(txt|md|csv|json)$/i;
const OFFICE_NAMES = /\.(xlsx|xlsm|docx|pptx)$/i;

function decodeBase64(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function isoOf(ms: unknown, fallback: number): string {
  return new Date(typeof ms === "number" && Number.isFinite(ms) ? ms : fallback).toISOString();
}

export interface HistoryTurn {
  id: string;
  userMessage: string;
  assistantMessage: string;
  attachments: unknown[];
  createdAt: string;
}

type Call = (command: string, request?: Json | null) => Promise<unknown>;

export interface ChatDeps {
  env: BridgeEnv;
  snapshot: (thread: string | null, call: Call) => Promise<AgentState>;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

export class ChatClient {
  currentThread: string | null = null;
  readonly lastRunByThread = new Map<string | null, string | null>();
  pendingApproval: PendingApproval | null = null;
  activeWaiter: Waiter | null = null;
  bufferedRunEvents: Json[] = [];
  activeRunId: string | null = null;
  chatControl: { thread: string | null; cancelled: boolean } | null = null;
  activeStreamId: string | null = null;
  readonly auxiliaryStreams = new Map<string, AuxStream>();
  bufferedAuxiliaryEvents: Json[] = [];
  resumingRunId: string | null = null;
  readonly progress: RunProgress;
  private emitFn: ((event: string, payload: unknown) => void) | null = null;
  private listening: Promise<void> | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private readonly attachments = new Map<string, StoredAttachment>();
  /** The page's raw invoke, kept from the latest legacy call. */
  invoke: ((command: string, args?: Json) => Promise<unknown>) | null = null;

  constructor(private readonly deps: ChatDeps) {
    this.progress = new RunProgress({
      activeStreamId: () => this.activeStreamId,
      emitStream: (payload) => this.emit(CHAT_STREAM_EVENT, payload),
      dispatchWindowEvent: (name, detail) => deps.env.dispatchWindowEvent(name, detail),
      setTimeout: (fn, ms) => deps.setTimeout(fn, ms),
    });
  }

  get answerStreamed(): boolean {
    return this.progress.answerStreamed;
  }

  private call: Call = (command, request) => {
    if (!this.invoke) return Promise.reject(new Error("The page API is not ready."));
    return request === undefined ? this.invoke(command) : this.invoke(command, { request });
  };

  private emit(event: string, payload: unknown): void {
    if (!this.emitFn) return;
    try {
      this.emitFn(event, stamped(payload, this.deps.env.label()));
    } catch {
      // A page event that cannot be delivered changes nothing in the chat.
    }
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.deps.setTimeout(resolve, ms));
  }

  /** Runs main chats strictly one after another. */
  enqueueChat<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task, task);
    this.queue = run.catch(() => undefined);
    return run;
  }

  ensureRunEventListener(): Promise<void> {
    this.listening ??= (async () => {
      const events = await this.deps.env.events();
      this.emitFn = (event, payload) => {
        void Promise.resolve(events.emit(event, payload)).catch(() => {});
      };
      await events.listen(RUN_EVENT, (payload) => this.routeRunEvent(payload));
    })().catch((e) => {
      this.listening = null;
      throw e;
    });
    return this.listening;
  }

  private bufferMain(event: Json): void {
    if (this.bufferedRunEvents.length < MAIN_BUFFER_LIMIT) this.bufferedRunEvents.push(event);
  }

  routeRunEvent(raw: unknown): void {
    if (!raw || typeof raw !== "object") return;
    const event = raw as Json;
    if (typeof event.runId !== "string" || event.runKind === "worker") return;
    const runId = event.runId;
    if (event.auxiliaryText) {
      const stream = [...this.auxiliaryStreams.values()].find((s) => s.runId === runId && s.receive);
      if (stream) stream.receive!(event);
      else if (
        [...this.auxiliaryStreams.values()].some((s) => s.runId === null) &&
        this.bufferedAuxiliaryEvents.length < AUX_BUFFER_LIMIT
      ) {
        this.bufferedAuxiliaryEvents.push(event);
      }
      return;
    }
    const waiter = this.activeWaiter;
    if (!waiter && this.pendingApproval && runId === this.pendingApproval.runId && event.type !== "approval" && event.type !== "delta") {
      // The approval was decided elsewhere and the run went on: follow it in the background.
      this.bufferMain(event);
      void this.resumeBridgeRun(runId, this.pendingApproval.thread);
      return;
    }
    if (!waiter) {
      this.bufferMain(event);
      return;
    }
    if (runId !== waiter.runId) return;

    if (event.type === "delta") {
      if (typeof event.text !== "string") return;
      if (this.progress.removeWarming()) this.progress.scheduleFlush();
      const text = extractFinalText(event.text);
      if (text && this.activeStreamId !== null) {
        this.progress.applyRunEvent({ type: "answer_started" });
        this.progress.answerStreamed = true;
        this.emit(CHAT_STREAM_EVENT, { streamId: this.activeStreamId, eventType: "delta", text });
      }
      return;
    }
    this.progress.applyRunEvent(event);
    switch (event.type) {
      case "assistant":
        if (typeof event.text === "string" && event.text.trim() !== "") waiter.texts.push(event.text);
        break;
      case "approval":
        if (event.action && typeof event.action === "object") this.endWaiter(waiter, { kind: "approval", action: event.action as Json });
        break;
      case "error":
        waiter.errors.push(typeof event.text === "string" ? event.text : "Native run error");
        break;
      case "done": {
        if (this.activeRunId === runId) this.activeRunId = null;
        const status = typeof event.status === "string" ? event.status : "completed";
        this.endWaiter(
          waiter,
          waiter.errors.length && status !== "completed" ? { kind: "error", text: waiter.errors.join("\n") } : { kind: "done", status },
        );
        break;
      }
    }
  }

  private endWaiter(waiter: Waiter, outcome: Outcome): void {
    if (this.activeWaiter === waiter) this.activeWaiter = null;
    waiter.resolve(outcome);
  }

  awaitRunOutcome(runId: string, texts: string[] = []): Promise<{ outcome: Outcome; texts: string[] }> {
    return new Promise((resolve) => {
      let timer: unknown;
      const waiter: Waiter = {
        runId,
        texts,
        errors: [],
        resolve: (outcome) => {
          this.deps.clearTimeout(timer);
          resolve({ outcome, texts });
        },
      };
      this.activeWaiter = waiter;
      timer = this.deps.setTimeout(() => this.endWaiter(waiter, { kind: "error", text: MSG_TIMED_OUT }), RUN_TIMEOUT_MS);
      // Only this run's events leave the buffer; another run's stay for their own waiter.
      const mine = this.bufferedRunEvents.filter((e) => e.runId === runId);
      this.bufferedRunEvents = this.bufferedRunEvents.filter((e) => e.runId !== runId);
      for (const e of mine) this.routeRunEvent(e);
    });
  }

  settleRunOutcome(
    runId: string,
    { outcome, texts }: { outcome: Outcome; texts: string[] },
    thread: string | null,
    remember = true,
  ): { reply: string; approval: ApprovalRequest | null } {
    const text = texts.join("\n\n").trim();
    if (outcome.kind === "approval") {
      this.pendingApproval = { runId, action: outcome.action, message: text, thread };
      return { reply: text, approval: approvalRequestFor(outcome.action, runId, this.deps.env.now()) };
    }
    this.pendingApproval = null;
    if (outcome.kind === "error") {
      this.progress.parts = [...this.progress.parts, { kind: "notice", text: tError(outcome.text) }];
      this.progress.scheduleFlush();
      if (this.activeRunId === runId) this.activeRunId = null;
      return { reply: `${text ? `${text}\n\n` : ""}${t(MSG_RUN_FAILED_REPLY)}`, approval: null };
    }
    if (remember && outcome.status === "completed") this.lastRunByThread.set(thread, runId);
    if (this.activeRunId === runId) this.activeRunId = null;
    const paths: string[] = [];
    for (const p of this.progress.savedOfficePaths) if (!text.includes(p) && !paths.includes(p)) paths.push(p);
    this.progress.savedOfficePaths = [];
    let reply = text;
    if (paths.length) {
      const links = paths.map((p) => `[${p.split(/[\\/]/).pop()}](<${p}>)`);
      reply = `${text}\n\n${links.join("\n")}`.trim();
    }
    if (outcome.status === "completed" || reply !== "") return { reply, approval: null };
    return { reply: t(MSG_RUN_ENDED_AS, { status: outcome.status }), approval: null };
  }

  private async historyRuns(): Promise<Json[]> {
    const res = asObject(await this.call("native_agent_history"));
    return Array.isArray(res.runs) ? res.runs.map(asObject) : [];
  }

  private threadRuns(runs: Json[], thread: string | null): Json[] {
    return runs.filter((r) => (typeof r.agentId === "string" ? r.agentId : null) === thread);
  }

  async previousRunIdFor(thread: string | null): Promise<string | null> {
    if (this.lastRunByThread.has(thread)) return this.lastRunByThread.get(thread)!;
    let runs: Json[] = [];
    try {
      runs = this.threadRuns(await this.historyRuns(), thread);
    } catch {
      runs = [];
    }
    let best: Json | null = null;
    for (const r of runs) {
      if (r.status !== "completed" || typeof r.runId !== "string") continue;
      if (!best || Number(r.startedAtMs ?? 0) > Number(best.startedAtMs ?? 0)) best = r;
    }
    const id = best ? (best.runId as string) : null;
    this.lastRunByThread.set(thread, id);
    return id;
  }

  async historyPage(thread: string | null, offset = 0, limit = 24): Promise<{ turns: HistoryTurn[]; hasMore: boolean }> {
    const now = this.deps.env.now();
    const turns = this.threadRuns(await this.historyRuns(), thread)
      .filter((r) => typeof r.assistantText === "string" && r.assistantText.trim() !== "")
      .sort((a, b) => Number(a.startedAtMs ?? 0) - Number(b.startedAtMs ?? 0))
      .map((r) => ({
        id: String(r.runId),
        userMessage: withoutDeviceLocation(typeof r.userText === "string" ? r.userText : ""),
        assistantMessage: typeof r.assistantText === "string" ? r.assistantText : "",
        attachments: [],
        createdAt: isoOf(typeof r.startedAtMs === "number" ? r.startedAtMs : r.updatedAtMs, now),
      }));
    const end = Math.max(0, turns.length - offset);
    const start = Math.max(0, end - limit);
    return { turns: turns.slice(start, end), hasMore: start > 0 };
  }

  async uploadAttachment(name: string, mimeType: string, bytesBase64: string) {
    let stored: StoredAttachment;
    if (IMAGE_TYPES.test(mimeType)) {
      const res = asObject(await this.call("native_image_normalize", { name, imageBase64: bytesBase64 }));
      stored = { name, mimeType: "image/png", bytesBase64: String(res.pngBase64 ?? ""), pngName: String(res.name ?? name) };
    } else if (TEXT_NAMES.test(name) || OFFICE_NAMES.test(name)) {
      stored = { name, mimeType, bytesBase64 };
    } else {
      throw new Error(MSG_ATTACHMENT_TYPE);
    }
    const id = this.deps.env.uuid();
    this.attachments.set(id, stored);
    while (this.attachments.size > ATTACHMENT_LIMIT) this.attachments.delete(this.attachments.keys().next().value!);
    return {
      attachment: {
        id,
        name,
        storedPath: UPLOAD_PREFIX + id,
        mimeType: stored.mimeType,
        sizeBytes: Math.floor((stored.bytesBase64.length * 3) / 4),
      },
    };
  }

  private lookupAttachment(storedPath: unknown): StoredAttachment {
    const path = typeof storedPath === "string" ? storedPath : "";
    const found = path.startsWith(UPLOAD_PREFIX) ? this.attachments.get(path.slice(UPLOAD_PREFIX.length)) : undefined;
    if (!found) throw new Error(MSG_ATTACHMENT_MISSING);
    return found;
  }

  readAttachmentPreview(storedPath: unknown): { dataUrl: string } {
    const a = this.lookupAttachment(storedPath);
    return { dataUrl: `data:${a.mimeType};base64,${a.bytesBase64}` };
  }

  async resolveAttachments(list: unknown): Promise<{ attachments: Json[]; image?: Json[] }> {
    const entries = (Array.isArray(list) ? list : []).map((a) => this.lookupAttachment(asObject(a).storedPath));
    const attachments: Json[] = [];
    const images = entries.filter((e) => e.pngName !== undefined);
    for (const e of entries) {
      if (e.pngName !== undefined) continue;
      if (OFFICE_NAMES.test(e.name)) {
        const res = asObject(await this.call("native_office_import", { name: e.name, bytesBase64: e.bytesBase64 }));
        attachments.push({ name: e.name, text: String(res.text ?? "") });
      } else {
        let text: string;
        try {
          text = new TextDecoder("utf-8", { fatal: true }).decode(decodeBase64(e.bytesBase64));
        } catch {
          throw new Error(`${e.name}: ${t(MSG_ONLY_UTF8)}`);
        }
        attachments.push({ name: e.name, text });
      }
    }
    if (!images.length) return { attachments };
    const status = asObject(await this.call("native_agent_provider_status"));
    const models = Array.isArray(status.models) ? status.models.map(asObject) : [];
    const active = models.find((m) => m.id === status.activeModelId);
    const provider = active?.provider === "local" ? "local" : "openai";
    const image = images.map((e) => ({ name: e.pngName, pngBase64: e.bytesBase64, provider, model: status.activeModelId, sendConfirmed: true }));
    return { attachments, image };
  }

  private turnIdFor(snapshot: AgentState, runId: string | null): string | null {
    const history = Array.isArray(snapshot.conversationHistory) ? snapshot.conversationHistory : [];
    const last = history.length ? asObject(history[history.length - 1]) : null;
    return runId !== null && last?.id === runId ? runId : null;
  }

  async runMainChat(thread: string | null, message: string, streamId: string | null, attachmentList: unknown): Promise<ChatResult> {
    if (this.pendingApproval) throw new Error(MSG_APPROVAL_WAITING);
    await this.ensureRunEventListener();
    const control = { thread, cancelled: false };
    this.chatControl = control;
    this.bufferedRunEvents = [];
    this.progress.reset();
    this.activeStreamId = streamId;
    let settled: { reply: string; approval: ApprovalRequest | null } | null = null;
    let runId: string | null = null;
    try {
      const previousRunId = await this.previousRunIdFor(thread);
      const { attachments, image } = await this.resolveAttachments(attachmentList);
      const request: Json = { message, previousRunId, attachments };
      if (image) request.image = image;
      if (thread !== null) request.agentId = thread;
      let waited = 0;
      let started: Json | null = null;
      while (!started) {
        if (control.cancelled) break;
        try {
          started = asObject(await this.call("native_agent_start", request));
        } catch (e) {
          if (!errorText(e).includes("already active") || waited > START_RETRY_LIMIT_S) throw e;
          await this.sleep(START_RETRY_MS);
          waited += START_RETRY_MS / 1000;
        }
      }
      if (!started) return chatResult(t(MSG_ASKED_TO_CANCEL), await this.deps.snapshot(thread, this.call));
      runId = String(started.runId);
      this.activeRunId = runId;
      const waiting = this.awaitRunOutcome(runId);
      if (streamId !== null && !control.cancelled) this.emit(CHAT_STREAM_EVENT, { streamId, eventType: "admitted" });
      if (control.cancelled) await this.call("native_agent_cancel", { runId }).catch(() => {});
      settled = this.settleRunOutcome(runId, await waiting, thread);
    } finally {
      if (!settled?.approval) this.progress.clearAgentCards();
      this.activeStreamId = null;
      if (this.chatControl === control) this.chatControl = null;
    }
    const snapshot = await this.deps.snapshot(thread, this.call);
    return {
      ...chatResult(settled.reply, snapshot),
      turnId: this.turnIdFor(snapshot, runId),
      approvalRequest: settled.approval,
      reasoning: finishedParts(this.progress.parts),
    };
  }

  async steer(req: Json): Promise<ChatResult> {
    const thread = threadOf(req.threadId, this.currentThread);
    const combined = `${String(req.originalMessage ?? "")}\n\nMore instructions: ${String(req.steeringMessage ?? "")}`.trim();
    if (this.chatControl && this.chatControl.thread === thread) {
      this.chatControl.cancelled = true;
      if (this.activeRunId) await this.call("native_agent_cancel", { runId: this.activeRunId }).catch(() => {});
    }
    const attachments = [
      ...(Array.isArray(req.originalAttachments) ? req.originalAttachments : []),
      ...(Array.isArray(req.steeringAttachments) ? req.steeringAttachments : []),
    ];
    const streamId = typeof req.streamId === "string" ? req.streamId : null;
    return this.enqueueChat(() => this.runMainChat(thread, appendDeviceLocation(combined, req.deviceLocation), streamId, attachments));
  }

  async cancel(streamId: unknown): Promise<{ accepted: boolean; detail: string }> {
    const sid = typeof streamId === "string" && streamId !== "" ? streamId : null;
    const aux = sid !== null ? this.auxiliaryStreams.get(sid) : undefined;
    if (aux) {
      aux.cancelled = true;
      if (aux.runId) await this.call("native_agent_cancel", { runId: aux.runId });
      return { accepted: true, detail: t(MSG_ASKED_TO_CANCEL) };
    }
    if (sid !== null && sid !== this.activeStreamId) return { accepted: false, detail: t(MSG_NO_TASK) };
    const runId = this.pendingApproval?.runId ?? this.activeRunId;
    if (!runId) {
      if (this.chatControl) {
        this.chatControl.cancelled = true;
        return { accepted: true, detail: t(MSG_ASKED_TO_CANCEL) };
      }
      return { accepted: false, detail: t(MSG_NO_TASK) };
    }
    const res = asObject(await this.call("native_agent_cancel", { runId }));
    this.pendingApproval = null;
    return { accepted: res.accepted === true, detail: t(MSG_ASKED_TO_CANCEL) };
  }

  async resolveMainApproval(approvalId: unknown, decision: "approve" | "deny") {
    const pending = this.pendingApproval;
    if (!pending || String(pending.action.actionId ?? "") !== approvalId) throw new Error(MSG_NO_APPROVAL);
    await this.ensureRunEventListener();
    const waiting = this.awaitRunOutcome(pending.runId, pending.message ? [pending.message] : []);
    this.activeStreamId = `assistant-approval-pending-${String(pending.action.actionId)}`;
    let settled: { reply: string; approval: ApprovalRequest | null } | null = null;
    try {
      await this.call("native_agent_approve", {
        runId: pending.runId,
        actionId: pending.action.actionId,
        decision: decision === "approve" ? "allow_once" : "deny",
      });
      this.pendingApproval = null;
      settled = this.settleRunOutcome(pending.runId, await waiting, pending.thread);
    } finally {
      const w = this.activeWaiter;
      if (w && w.runId === pending.runId) this.endWaiter(w, { kind: "error", text: MSG_APPROVED_FAILED });
      if (!settled?.approval) this.progress.clearAgentCards();
      this.activeStreamId = null;
    }
    return {
      reply: settled.reply,
      state: await this.deps.snapshot(pending.thread, this.call),
      automation: null,
      resumeRequest: null,
      approvalRequest: settled.approval,
      reasoning: finishedParts(this.progress.parts),
    };
  }

  async resolveParallelApproval(streamId: unknown, approvalId: unknown, decision: unknown) {
    const stream = typeof streamId === "string" ? this.auxiliaryStreams.get(streamId) : undefined;
    const approval = stream?.approval;
    if (!stream || !stream.runId || !approval || approval.actionId !== approvalId || (decision !== "approve" && decision !== "deny")) {
      throw new Error(MSG_NO_APPROVAL);
    }
    const res = await this.call("native_agent_approve", {
      runId: stream.runId,
      actionId: approvalId,
      decision: decision === "approve" ? "allow_once" : "deny",
    });
    if (asObject(res).accepted === true && stream.approval === approval) stream.approval = null;
    return res;
  }

  async resumeBridgeRun(runId: string, thread: string | null): Promise<void> {
    if (this.resumingRunId === runId) return;
    this.resumingRunId = runId;
    try {
      this.pendingApproval = null;
      const settled = this.settleRunOutcome(runId, await this.awaitRunOutcome(runId), thread);
      if (!settled.approval) this.progress.clearAgentCards();
      this.emit(RUN_RESUMED_EVENT, { threadId: thread, reply: settled.reply, approval: settled.approval });
    } finally {
      if (this.resumingRunId === runId) this.resumingRunId = null;
    }
  }

  async runAuxiliaryChatRun(thread: string | null, message: string, streamId: string): Promise<ChatResult | { deferred: true }> {
    if (this.auxiliaryStreams.has(streamId)) return { deferred: true };
    const stream: AuxStream = { streamId, runId: null, cancelled: false, receive: null, approval: null };
    this.auxiliaryStreams.set(streamId, stream);
    let timer: unknown;
    try {
      await this.ensureRunEventListener();
      const previousRunId = await this.previousRunIdFor(thread);
      if (stream.cancelled) return { deferred: true };
      const request: Json = { message, previousRunId };
      if (thread !== null) request.agentId = thread;
      const started = await this.call("native_agent_start_auxiliary_chat", request);
      if (!started || typeof started !== "object") return { deferred: true };
      const runId = String((started as Json).runId);
      stream.runId = runId;

      let parts: ReasoningPart[] = [];
      let answer: string | undefined;
      let lastError: string | undefined;
      const send = (payload: Json) => this.emit(CHAT_STREAM_EVENT, { streamId, ...payload });
      const done = new Promise<Json>((resolve) => {
        timer = this.deps.setTimeout(() => resolve({ type: "done", status: "failed" }), RUN_TIMEOUT_MS);
        stream.receive = (e) => {
          switch (e.type) {
            case "done":
              resolve(e);
              break;
            case "error":
              lastError = typeof e.text === "string" ? e.text : lastError;
              break;
            case "assistant":
              answer = typeof e.text === "string" ? e.text : answer;
              break;
            case "approval":
              if (e.action && typeof e.action === "object") {
                stream.approval = e.action as Json;
                send({ eventType: "parallel_approval", approval: approvalRequestFor(stream.approval, runId, this.deps.env.now()) });
              }
              break;
            case "warming":
              send({ eventType: "reasoning", parts: [{ kind: "step", call: "warming", text: t("Warming up…"), active: true }, ...parts] });
              break;
            case "answer_audit":
              send({
                eventType: "reasoning",
                parts: e.state === "started" ? [...parts, { kind: "step", call: "answer-audit", text: t("Checking the evidence…"), active: true }] : parts,
              });
              break;
            case "work_plan":
              parts = mergeWorkPlan(parts, e);
              send({ eventType: "reasoning", parts });
              break;
            case "host_retry":
              if (e.reason === "answer_evidence" || e.reason === "browser_observation" || e.reason === "pending_plan") {
                send({ eventType: "reasoning", parts: [...parts, { kind: "step", text: retryLine(e.reason)!, active: true }] });
              } else {
                send({ eventType: "delta", text: t(CORRECTION_NOTICE) });
              }
              break;
            case "tool_result": {
              if (typeof e.tool !== "string") break;
              const { detail, more } = toolResultDetail(e.tool, e.result);
              parts = [
                ...parts,
                {
                  kind: "tool",
                  call: typeof e.actionId === "string" ? e.actionId : undefined,
                  text: toolIntent(e.tool, {}),
                  title: toolLabel(e.tool),
                  state: isFailedToolResult(e.result) ? "failed" : "done",
                  active: false,
                  detail,
                  more,
                },
              ];
              send({ eventType: "reasoning", parts });
              break;
            }
            case "delta":
              if (typeof e.text === "string") {
                send({ eventType: "reasoning", parts });
                const text = extractFinalText(e.text);
                if (text) send({ eventType: "delta", text });
              }
              break;
          }
        };
      });
      const mine = this.bufferedAuxiliaryEvents.filter((e) => e.runId === runId);
      this.bufferedAuxiliaryEvents = this.bufferedAuxiliaryEvents.filter((e) => e.runId !== runId);
      for (const e of mine) stream.receive!(e);
      if (stream.cancelled) await this.call("native_agent_cancel", { runId }).catch(() => {});

      const end = await done;
      if (end.deferExclusive) return { deferred: true };
      if (end.status === "completed") this.lastRunByThread.set(thread, runId);
      const snapshot = await this.deps.snapshot(thread, this.call);
      const reply =
        answer !== undefined
          ? answer
          : lastError !== undefined
            ? tError(lastError)
            : t(MSG_RUN_ENDED_AS, { status: typeof end.status === "string" ? end.status : "unknown" });
      return { ...chatResult(reply, snapshot), turnId: this.turnIdFor(snapshot, runId), reasoning: parts };
    } finally {
      this.deps.clearTimeout(timer);
      this.auxiliaryStreams.delete(streamId);
      if (![...this.auxiliaryStreams.values()].some((s) => s.runId === null)) this.bufferedAuxiliaryEvents = [];
    }
  }

  /** The legacy command names this client answers, with their handlers. */
  legacyHandlers(): Record<string, LegacyHandler> {
    const thread = (v: unknown) => threadOf(v, this.currentThread);
    return {
      run_agent_chat: async (args) => {
        const r = legacyRequest(args);
        const streamId = typeof r.streamId === "string" ? r.streamId : null;
        const th = thread(r.threadId);
        const message = appendDeviceLocation(String(r.message ?? ""), r.deviceLocation);
        return this.enqueueChat(() => this.runMainChat(th, message, streamId, r.attachments));
      },
      steer_agent_chat: async (args) => this.steer(legacyRequest(args)),
      run_auxiliary_chat: async (args) => {
        const r = legacyRequest(args);
        return this.runAuxiliaryChatRun(thread(r.threadId), appendDeviceLocation(String(r.message ?? ""), r.deviceLocation), String(r.streamId ?? ""));
      },
      cancel_automation: async (args) => this.cancel(legacyRequest(args).streamId),
      resolve_pending_approval: async (args) => {
        const r = legacyRequest(args);
        return this.resolveMainApproval(r.approvalId, r.decision === "approve" ? "approve" : "deny");
      },
      resolve_parallel_approval: async (args) => {
        const r = legacyRequest(args);
        return this.resolveParallelApproval(r.streamId, r.approvalId, r.decision);
      },
      upload_chat_attachment: async (args) => {
        const r = legacyRequest(args);
        return this.uploadAttachment(String(r.name ?? ""), String(r.mimeType ?? ""), String(r.bytesBase64 ?? ""));
      },
      read_chat_attachment_preview: async (args) => this.readAttachmentPreview(legacyRequest(args).storedPath),
      load_conversation_history_page: async (args) => {
        const r = legacyRequest(args);
        const offset = typeof r.offset === "number" ? r.offset : 0;
        const limit = typeof r.limit === "number" ? r.limit : 24;
        return this.historyPage(thread(r.threadId), offset, limit);
      },
      set_chat_thread: async (args) => {
        this.currentThread = threadOf(legacyRequest(args).agentId, this.currentThread);
        return this.historyPage(this.currentThread);
      },
      forget_last_turn: async (args) => {
        const r = legacyRequest(args);
        const res = await this.call("native_agent_forget_run", { runId: r.runId });
        const prev = asObject(res).previousRunId;
        this.lastRunByThread.set(thread(r.threadId), typeof prev === "string" ? prev : null);
        return res;
      },
      clear_conversation_history: async () => {
        const res = asObject(await this.call("native_agent_delete_history"));
        this.lastRunByThread.clear();
        return { removedCount: res.removedCount, state: await this.deps.snapshot(this.currentThread, this.call) };
      },
    };
  }

  /** Forgets which run each thread continues from (after a data reset). */
  forgetThreads(): void {
    this.lastRunByThread.clear();
  }
}

export { clip };
