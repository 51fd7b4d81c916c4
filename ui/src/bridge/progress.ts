// Turns the run events of a main chat into the short progress lines
// ("reasoning parts") and sub-agent cards that the chat shows while a run works.
import { t } from "../i18n/locale";
import type { Json } from "./types";
import { asObject } from "./types";

export type PartKind = "step" | "tool" | "notice";
export type ToolState = "pending" | "waiting" | "running" | "done" | "failed";

export interface ReasoningPart {
  kind: PartKind;
  call?: string;
  text: string;
  title?: string;
  target?: string;
  state?: ToolState;
  active?: boolean;
  detail?: string[];
  more?: number;
}

export interface AgentCard {
  id: string;
  name: string;
  task: string;
  turn: number;
  status: "running" | "waiting" | "problem" | "done";
  step: string;
  steps: number;
  problem?: string;
  report?: string;
}

const CLIP = 80;
const DETAIL_LINES = 40;
const DETAIL_WIDTH = 160;
export const FLUSH_MS = 250;

/** A string with non-blank content, trimmed and cut to 80 characters; otherwise undefined. */
export function clip(value: unknown): string | undefined {
  if (typeof value !== "string" || value.trim() === "") return undefined;
  return value.trim().slice(0, CLIP);
}

function firstString(args: Json): string | undefined {
  for (const v of Object.values(args)) {
    const c = clip(v);
    if (c !== undefined) return c;
  }
  return undefined;
}

export const OFFICE_TOOLS = new Set([
  "create_spreadsheet",
  "edit_spreadsheet",
  "create_presentation",
  "edit_presentation",
  "create_document",
  "edit_document",
]);

const LABELS: Record<string, string> = {
  weather: "Check weather",
  system_check: "System check",
  web_search: "Web search",
  web_fetch: "Read web pages",
  market_quote: "Check quote",
  currency_exchange: "Check exchange rate",
  calendar_create: "Add events",
  calendar_list: "Check calendars",
  calendar_events: "Look up events",
  calendar_delete: "Delete events",
  read: "Read files",
  write: "Save files",
  edit: "Edit files",
  command: "Run command",
  browser: "Browser work",
  memory_search: "Search notes",
  memory_get: "Read notes",
  tool_schema: "Look up tool usage",
  workspace_find: "Search the work folder",
  workspace_read: "Read work folder files",
  schedule_once: "Register schedule",
  mcp: "MCP tools",
  agent: "Sub-agents",
  calculate: "Calculate",
  solve_equation: "Equation solver",
  create_spreadsheet: "Create Excel files",
  create_presentation: "Create PowerPoint files",
  create_document: "Create Word files",
  edit_spreadsheet: "Edit Excel files",
  edit_presentation: "Edit PowerPoint files",
  edit_document: "Edit Word files",
  read_office: "Read office files",
  skill_plan: "Load learned skill",
  skill_schedule: "Schedule learned skills",
  remote_connect: "Connect to a remote computer",
  remote_view: "See the remote screen",
  remote_click: "Remote click",
  remote_type: "Remote typing",
  remote_key: "Remote keys",
  remote_scroll: "Remote scroll",
};

export function toolLabel(tool: string): string {
  const key = LABELS[tool];
  return key ? t(key) : t("Run the {tool} tool", { tool });
}

function hostOf(url: string | undefined): string | undefined {
  if (!url) return undefined;
  try {
    return new URL(url).host || undefined;
  } catch {
    return undefined;
  }
}

/** The sentence that announces a tool call. */
export function toolIntent(tool: string, rawArgs?: unknown): string {
  const args = asObject(rawArgs);
  const c = (k: string) => clip(args[k]);
  const label = toolLabel(tool);
  const doThis = () => t("I'll do this: {label}", { label });
  switch (tool) {
    case "weather":
      return c("location") ? t("I'll check the weather in {place}", { place: c("location") }) : t("I'll check the weather where you are");
    case "web_search":
      return c("query") ? t("I'll search the web for '{query}'", { query: c("query") }) : t("I'll search the web");
    case "web_fetch": {
      const host = hostOf(c("url"));
      return host ? t("I'll read the page on {host}", { host }) : t("I'll read the web page");
    }
    case "market_quote":
      return c("symbol") ? t("I'll check the quote for {symbol}", { symbol: c("symbol") }) : t("I'll check the quote");
    case "currency_exchange":
      return c("fromCurrency") && c("toCurrency")
        ? t("I'll check the {from} → {to} rate", { from: c("fromCurrency"), to: c("toCurrency") })
        : t("I'll check the exchange rate");
    case "calendar_create":
      return c("title") ? t("I'll add the event '{title}'", { title: c("title") }) : t("I'll add the event");
    case "read":
    case "workspace_read":
      return t("I'll read the file");
    case "write":
      return t("I'll save the file");
    case "edit":
      return t("I'll edit the file");
    case "command":
      return t("I'll run a command in the terminal");
    case "mcp":
      return c("tool") && c("server")
        ? t("I'll run the {tool} tool of {server}", { tool: c("tool"), server: c("server") })
        : t("I'll run a connected app's tool");
    case "agent": {
      const name = c("name") ?? t("Sub-agent");
      const task = c("task") ?? "";
      return turnOf(args) > 1 ? t("New instruction for {name}: {task}", { name, task }) : t("Handing to {name}: {task}", { name, task });
    }
    case "calculate":
      return t("I'll work it out with the calculator");
    case "solve_equation":
      return t("I'll solve the equation");
    case "create_spreadsheet":
    case "create_presentation":
    case "create_document":
      return c("path") ? t("I'll create {path}", { path: c("path") }) : doThis();
    case "edit_spreadsheet":
    case "edit_presentation":
    case "edit_document":
      return c("source") ? t("I'll make an edited copy of {source}", { source: c("source") }) : doThis();
    case "read_office":
      return c("path") ? t("I'll read {path}", { path: c("path") }) : t("I'll read the office file");
    case "skill_plan":
      return c("name") ? t("I'll load today's steps of the skill '{name}'", { name: c("name") }) : t("I'll load the learned skill");
    case "skill_schedule":
      return c("name")
        ? t("I'll schedule the skill '{name}' to repeat at {time}", { name: c("name"), time: c("time") ?? "" })
        : t("I'll schedule the skill");
    case "remote_connect":
      return c("name") ? t("I'll connect to '{name}' remotely", { name: c("name") }) : t("I'll connect to a saved remote computer");
    case "remote_view":
      return t("I'll look at the remote computer's screen");
    case "remote_click":
      return t("I'll click on the remote screen");
    case "remote_type":
      return t("I'll type on the remote computer");
    case "remote_key":
      return c("key") ? t("I'll press {key} on the remote computer", { key: c("key") }) : t("I'll press a key on the remote computer");
    case "remote_scroll":
      return t("I'll scroll the remote screen");
    case "system_check":
    case "calendar_list":
    case "calendar_events":
    case "calendar_delete":
    case "browser":
    case "memory_search":
    case "memory_get":
    case "workspace_find":
    case "schedule_once":
      return doThis();
    default:
      return t("I'll run the {tool} tool", { tool });
  }
}

function turnOf(args: Json): number {
  const n = Number(args.turn);
  return typeof args.turn === "number" || (typeof args.turn === "string" && args.turn.trim() !== "" && Number.isFinite(n))
    ? n
    : 1;
}

function percent(v: unknown): string | undefined {
  return typeof v === "number" && Number.isFinite(v) ? `${Math.round(v * 100)}%` : undefined;
}

export function toolTarget(tool: string, rawArgs?: unknown): string | undefined {
  const args = asObject(rawArgs);
  const c = (k: string) => clip(args[k]);
  switch (tool) {
    case "weather":
      return c("location") ?? t("Current location");
    case "system_check":
      return c("target") ?? c("command");
    case "web_search":
      return c("query");
    case "web_fetch":
      return c("url");
    case "market_quote":
      return c("symbol");
    case "currency_exchange":
      return c("fromCurrency") && c("toCurrency") ? `${c("fromCurrency")} → ${c("toCurrency")}` : undefined;
    case "calendar_create":
      return c("title");
    case "read":
    case "write":
    case "edit":
    case "workspace_read":
    case "create_spreadsheet":
    case "create_presentation":
    case "create_document":
    case "read_office":
      return c("path");
    case "command":
      return c("command");
    case "mcp":
      return c("server") && c("tool") ? `${c("server")}/${c("tool")}` : undefined;
    case "agent":
    case "skill_plan":
    case "skill_schedule":
    case "remote_connect":
      return c("name");
    case "calculate":
      return c("expression");
    case "solve_equation": {
      const eq = args.equations;
      if (Array.isArray(eq)) {
        const joined = eq.filter((e): e is string => typeof e === "string").join(", ").slice(0, CLIP);
        return joined || undefined;
      }
      return c("equations");
    }
    case "edit_spreadsheet":
    case "edit_presentation":
    case "edit_document":
      return c("source");
    case "remote_click": {
      const x = percent(args.x);
      const y = percent(args.y);
      return x && y ? `${x}, ${y}` : undefined;
    }
    case "remote_type":
      return c("text");
    case "tool_schema":
      return undefined;
    default:
      return firstString(args);
  }
}

const RETRY_LINES: Record<string, string> = {
  fresh_info: "This needs current information, so I'll check with a tool",
  fact_check: "Quotes and sources must be checked, so I'll search first",
  pending_action: "I'll actually do what I said",
  unverified_claim: "Nothing was actually done yet, so I'll check again",
  answer_evidence: "Checking the evidence again…",
  browser_observation: "Checking the browser after the action…",
  pending_plan: "Checking unfinished steps…",
  language: "The answer was in a different language, so I'll rewrite it",
  format: "The tool call was malformed, so I'll write it again",
  invalid_arguments: "The tool input was wrong, so I'll fix it and try again",
  guardrail_tool: "Not run: this tool is turned off in Guardrails",
  guardrail_limit: "Stopping: the task reached its action limit",
  guardrail_action: "Not run: this action breaks a guardrail rule",
  guardrail_answer: "I'll rewrite the answer to follow the guardrail rules",
  plan_mode: "Plan mode: I'll only make a plan and run nothing",
  agent_refused: "I'll handle it myself instead of starting a sub-agent",
  calculate: "This needs exact arithmetic, so I'll use the calculator",
};

/** The line of a retry reason, or undefined for a reason the chat does not show. */
export function retryLine(reason: unknown): string | undefined {
  return typeof reason === "string" && Object.hasOwn(RETRY_LINES, reason) ? t(RETRY_LINES[reason]) : undefined;
}

const COMPACTION: Record<string, string> = {
  started: "Compacting the context… this can take a moment",
  done: "Context compacted",
  failed: "Could not compact the context; continuing with the full conversation",
};

const PAST_FORMS: Record<string, string> = {
  "Looking at the request…": "Looked at the request",
  "Deciding the next step from the results…": "Decided the next step from the results",
  "Writing the answer…": "Wrote the answer",
};

const FAILED_STATUSES = new Set([
  "denied",
  "failed",
  "cancelled",
  "error",
  "timedout",
  "outputlimit",
  "cleanupincomplete",
  "unavailable",
]);

function exitCode(r: Json): number | undefined {
  const v = r.exitCode !== undefined ? r.exitCode : r.exit_code;
  return typeof v === "number" ? v : undefined;
}

export function isFailedToolResult(raw: unknown): boolean {
  const r = asObject(raw);
  if (r.ok === false || (r.error !== undefined && r.error !== null) || r.accepted === false || r.denied === true) return true;
  const code = exitCode(r);
  if (code !== undefined && code !== 0) return true;
  return r.status !== undefined && r.status !== null && FAILED_STATUSES.has(String(r.status).toLowerCase());
}

function linesOf(v: unknown): string[] {
  if (typeof v !== "string") return [];
  return v
    .split("\n")
    .map((l) => l.replace(/\s+$/, ""))
    .filter((l) => l.trim() !== "");
}

function errorClip(v: unknown): string | undefined {
  return clip(typeof v === "string" ? v : v === undefined || v === null ? undefined : String(v));
}

function summaryLine(tool: string, r: Json): string {
  switch (tool) {
    case "weather": {
      const cur = asObject(r.current);
      const parts = [clip(asObject(r.resolvedLocation).name), clip(cur.description)];
      if (typeof cur.temperatureC === "number") parts.push(`${cur.temperatureC}°C`);
      return parts.filter(Boolean).join(", ");
    }
    case "market_quote":
      return typeof r.price === "number"
        ? [r.name ?? r.symbol, r.price, r.currency].filter((x) => x !== undefined && x !== null).join(" ").trim()
        : "";
    case "currency_exchange":
      return typeof r.rate === "number" ? `1 ${r.fromCurrency ?? r.from ?? ""} = ${r.rate} ${r.toCurrency ?? r.to ?? ""}` : "";
    case "web_search":
      return Array.isArray(r.results) ? t("{n} results", { n: r.results.length }) : "";
    default:
      return "";
  }
}

function rawDetail(tool: string, r: Json): string[] {
  if (tool === "system_check" && Array.isArray(r.checks)) {
    const out: string[] = [];
    for (const raw of r.checks) {
      const ch = asObject(raw);
      let head = clip(ch.check) ?? t("System check");
      if (typeof ch.exitCode === "number") head += ` · ${t("Exit code {code}", { code: ch.exitCode })}`;
      else if (clip(ch.status)) head += ` · ${clip(ch.status)}`;
      out.push(head, ...linesOf(ch.output), ...linesOf(ch.errors).map((l) => `stderr: ${l}`), ...linesOf(ch.error));
    }
    return out;
  }
  if (tool === "system_check" && typeof r.modelId === "string") {
    const out = [`${r.modelId} · ${r.backend ?? ""}`];
    if (typeof r.availableMemoryMiB === "number") out.push(`${r.availableMemoryMiB} MiB`);
    const inf = asObject(r.lastChatInference);
    if (typeof inf.firstTokenMs === "number") out.push(`firstTokenMs=${inf.firstTokenMs}`);
    if (typeof inf.callMs === "number") out.push(`callMs=${inf.callMs}`);
    return out;
  }
  if (tool === "command" || tool === "system_check") {
    const out = tool === "command" ? linesOf(r.stdout) : linesOf(r.output);
    out.push(...linesOf(tool === "command" ? r.stderr : r.errors).map((l) => `stderr: ${l}`));
    if (!out.length) out.push(errorClip(r.error) ?? t("(no output)"));
    const code = exitCode(r);
    if (code !== undefined) out.unshift(t("Exit code {code}", { code }));
    else if (typeof r.status === "string") out.unshift(r.status);
    if (typeof r.cwd === "string") out.unshift(r.cwd);
    return out;
  }
  if (r.ok === false || (r.error !== undefined && r.error !== null)) {
    const e = errorClip(r.error);
    return [e ? `${t("Error")}: ${e}` : t("Failed")];
  }
  if (tool === "agent") return linesOf(r.report).length ? linesOf(r.report) : [t("(no report)")];
  if (tool === "mcp") return linesOf(r.text).length ? linesOf(r.text) : [t("(empty)")];
  if (tool === "calculate") return [`= ${String(r.result)}`];
  if (tool === "solve_equation") {
    const sols = Array.isArray(r.solutions) ? r.solutions : [];
    const out = sols.map((s) =>
      Object.entries(asObject(s))
        .filter(([k]) => !k.endsWith("≈"))
        .map(([k, v]) => `${k} = ${String(v)}`)
        .join(", "),
    );
    return out.length ? out : [t("No solution")];
  }
  if (tool === "skill_plan") return linesOf(r.plan).filter((l) => /^\d+\. /.test(l));
  if (tool === "read_office") return linesOf(r.outline);
  if (OFFICE_TOOLS.has(tool)) {
    const v = asObject(r.verified);
    let head = t("Saved {file} · reopened and checked", { file: clip(v.relativePath) ?? "file" });
    let summary = "";
    if (Array.isArray(v.sheets) && v.sheets.length) {
      summary = v.sheets
        .map((s) => asObject(s))
        .map((s) => t("{sheet} {n} rows", { sheet: s.name ?? s.sheet ?? "", n: s.rows ?? s.n ?? 0 }))
        .join(", ");
    } else if (typeof v.slides === "number") summary = t("{n} slides", { n: v.slides });
    else if (typeof v.paragraphs === "number") summary = t("{n} paragraphs, {tables} tables", { n: v.paragraphs, tables: v.tables ?? 0 });
    if (summary) head += ` (${summary})`;
    const problems = Array.isArray(v.problems) ? v.problems : [];
    return [head, ...problems.map((p) => `${t("Check")}: ${String(p)}`), ...linesOf(v.preview)];
  }
  if (tool === "read" && typeof r.total_lines === "number") {
    return [t("Read {n} of {total} lines", { n: typeof r.lines_returned === "number" ? r.lines_returned : "?", total: r.total_lines })];
  }
  if (tool === "write" && typeof r.bytes_written === "number") return [t("Saved {n} bytes", { n: r.bytes_written })];
  if (tool === "edit" && r.edited === true) return [t("Edited (original backed up)")];
  if (tool === "web_search" && Array.isArray(r.results)) {
    const titles = r.results.map((x) => clip(asObject(x).title)).filter((x): x is string => !!x);
    return titles.length ? titles : [t("No search results")];
  }
  return [summaryLine(tool, r) || t("Done")];
}

export function toolResultDetail(tool: string, result: unknown): { detail: string[]; more: number } {
  const lines = rawDetail(tool, asObject(result));
  return {
    detail: lines.slice(0, DETAIL_LINES).map((l) => (l.length > DETAIL_WIDTH ? `${l.slice(0, DETAIL_WIDTH - 1)}…` : l)),
    more: Math.max(0, lines.length - DETAIL_LINES),
  };
}

export function mergeWorkPlan(parts: ReasoningPart[], rawPlan: unknown): ReasoningPart[] {
  const plan = asObject(rawPlan);
  const out = parts.filter((p) => !p.call?.startsWith("work-plan:"));
  const goal = clip(plan.goal);
  if (!goal || !Array.isArray(plan.steps)) return out;
  put(out, { kind: "step", call: "work-plan:goal", text: `${t("Work plan")}: ${goal}` });
  for (const raw of plan.steps) {
    const s = asObject(raw);
    const task = clip(s.task);
    if (!task || typeof s.step !== "number") continue;
    const status = s.status === "evidence" ? t("Evidence recorded") : s.status === "blocked" ? t("Step blocked") : t("Step pending");
    const note = clip(s.reason) ?? clip(s.check);
    put(out, { kind: "step", call: `work-plan:${s.step}`, text: `${s.step}. ${task} · ${status}${note ? `: ${note}` : ""}` });
  }
  return out;
}

/** Puts a part in place of the one with the same identity, or appends it. */
function put(parts: ReasoningPart[], part: ReasoningPart): void {
  const at = part.call === undefined ? -1 : parts.findIndex((p) => p.call === part.call);
  if (at >= 0) parts[at] = part;
  else parts.push(part);
}

function pastForm(p: ReasoningPart): ReasoningPart {
  if (!p.active) return p;
  const past = Object.entries(PAST_FORMS).find(([now]) => t(now) === p.text);
  return { ...p, text: past ? t(past[1]) : p.text, active: false };
}

/** Marks every active step finished, with thinking lines in their past form. */
export function finishedParts(parts: ReasoningPart[]): ReasoningPart[] {
  return parts.map((p) => (p.kind === "step" ? pastForm(p) : p));
}

export interface ProgressHost {
  /** The main chat's stream id, or null. */
  activeStreamId(): string | null;
  /** Emits a "tavlinor://chat-stream" page event (no-op until the listener is installed). */
  emitStream(payload: Json): void;
  dispatchWindowEvent(name: string, detail: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
}

export const CORRECTION_NOTICE = "The answer above had a mistake. Checking again and rewriting it…";

/** Progress state of one page's main chat; reset when a main chat starts. */
export class RunProgress {
  parts: ReasoningPart[] = [];
  cards: AgentCard[] = [];
  savedOfficePaths: string[] = [];
  answerStreamed = false;
  private thinking = 0;
  private flushPending = false;

  constructor(private readonly host: ProgressHost) {}

  reset(): void {
    this.parts = [];
    this.cards = [];
    this.savedOfficePaths = [];
    this.thinking = 0;
    this.answerStreamed = false;
  }

  /** Thinking steps ("think:…") that are still active become their past form. */
  finishThinking(): void {
    this.parts = this.parts.map((p) => (p.call?.startsWith("think:") ? pastForm(p) : p));
  }

  removeWarming(): boolean {
    const before = this.parts.length;
    this.parts = this.parts.filter((p) => p.call !== "warming");
    return this.parts.length !== before;
  }

  clearAgentCards(): void {
    if (!this.cards.length) return;
    this.cards = [];
    this.emitAgents();
  }

  private emitAgents(): void {
    this.host.emitStream({ streamId: this.host.activeStreamId() ?? "", eventType: "agents", text: "", agents: this.cards });
  }

  scheduleFlush(): void {
    const streamId = this.host.activeStreamId();
    if (streamId === null || this.flushPending) return;
    this.flushPending = true;
    this.host.setTimeout(() => {
      this.flushPending = false;
      this.host.emitStream({ streamId, eventType: "reasoning", text: "", parts: this.parts });
    }, FLUSH_MS);
  }

  private correction(parts: ReasoningPart[]): void {
    if (!this.answerStreamed) return;
    this.answerStreamed = false;
    const streamId = this.host.activeStreamId();
    if (streamId !== null) this.host.emitStream({ streamId, eventType: "delta", text: t(CORRECTION_NOTICE) });
    put(parts, { kind: "step", call: `rewrite:${parts.length}`, text: t("The draft answer was wrong, so I'm rewriting it") });
  }

  applyRunEvent(raw: unknown): void {
    const event = asObject(raw);
    if (this.updateCards(event)) this.emitAgents();
    const type = event.type;
    if (type !== "warming" && this.removeWarming()) this.scheduleFlush();

    const parts = [...this.parts];
    const agentName = clip(event.agent);
    const titled = (s: string) => (agentName ? `${agentName} › ${s}` : s);
    const finish = () => {
      this.parts = parts;
      this.finishThinking();
      parts.splice(0, parts.length, ...this.parts);
    };
    let changed = true;

    switch (type) {
      case "warming":
        put(parts, { kind: "step", call: "warming", text: t("Warming up…"), active: true });
        break;
      case "model_call":
      case "reasoning": {
        if (typeof event.call !== "string" || parts.some((p) => p.call === `think:${event.call}`)) {
          changed = false;
          break;
        }
        this.thinking += 1;
        const text = this.thinking === 1 ? t("Looking at the request…") : t("Deciding the next step from the results…");
        put(parts, { kind: "step", call: `think:${event.call}`, text, active: true });
        break;
      }
      case "tool_intent": {
        if (typeof event.tool !== "string") {
          changed = false;
          break;
        }
        this.correction(parts);
        finish();
        if (event.tool !== "tool_schema") {
          put(parts, {
            kind: "tool",
            call: typeof event.actionId === "string" ? event.actionId : undefined,
            text: toolIntent(event.tool, event.args),
            title: titled(toolLabel(event.tool)),
            target: toolTarget(event.tool, event.args),
            state: "pending",
          });
        }
        break;
      }
      case "approval": {
        const id = clip(asObject(event.action).actionId);
        const at = parts.findIndex((p) => p.kind === "tool" && p.call === id);
        if (event.status !== "waiting_approval" || !id || at < 0) {
          changed = false;
          break;
        }
        parts[at] = { ...parts[at], state: "waiting", active: true, detail: [t("Waiting for approval…")], more: 0 };
        break;
      }
      case "status": {
        const at = parts.findIndex((p) => p.kind === "tool" && p.call === event.actionId);
        if (event.toolExecutionStarted !== true || typeof event.tool !== "string" || at < 0) {
          changed = false;
          break;
        }
        parts[at] = { ...parts[at], state: "running", active: true, detail: [t("Running…")], more: 0 };
        break;
      }
      case "tool_result": {
        if (typeof event.tool !== "string") {
          changed = false;
          break;
        }
        this.toolResult(parts, event, event.tool, titled);
        break;
      }
      case "schema_metadata":
        finish();
        put(parts, { kind: "step", call: `schema:${parts.length}`, text: t("Loaded the tools it needs") });
        break;
      case "work_plan": {
        finish();
        const merged = mergeWorkPlan(parts, event);
        parts.splice(0, parts.length, ...merged);
        break;
      }
      case "host_retry": {
        const line = retryLine(event.reason);
        if (!line) {
          changed = false;
          break;
        }
        this.correction(parts);
        finish();
        put(parts, { kind: "step", call: `retry:${parts.length}`, text: titled(line) });
        break;
      }
      case "context_compaction": {
        const key = typeof event.state === "string" && Object.hasOwn(COMPACTION, event.state) ? COMPACTION[event.state] : undefined;
        if (!key) {
          changed = false;
          break;
        }
        put(parts, { kind: "notice", call: "compaction", text: t(key), active: event.state === "started" });
        break;
      }
      case "playbook_used":
        if (typeof event.title !== "string") {
          changed = false;
          break;
        }
        put(parts, { kind: "step", call: "playbook", text: t("Following a saved playbook: {title}", { title: event.title }) });
        break;
      case "graph_used":
        put(parts, { kind: "step", call: "graph", text: t("Recalled what you told me about this") });
        break;
      case "playbook_forgotten":
        if (!Array.isArray(event.titles)) {
          changed = false;
          break;
        }
        for (const title of event.titles) {
          if (typeof title === "string") parts.push({ kind: "step", text: t("Deleted the playbook: {title}", { title }) });
        }
        break;
      case "coding_model":
        if (event.state !== "selected") {
          changed = false;
          break;
        }
        put(parts, { kind: "step", call: "coding-model", text: t("The coding model takes this request; Standard plans alongside") });
        break;
      case "cluster_model":
        if (event.state !== "selected") {
          changed = false;
          break;
        }
        put(parts, { kind: "step", call: "cluster-model", text: t("The big model answers across your cluster Macs") });
        break;
      case "answer_audit":
        finish();
        put(parts, { kind: "step", call: "answer-audit", text: t("Checking the evidence…"), active: event.state === "started" });
        break;
      case "code_review": {
        const text =
          event.state === "started"
            ? t("Reviewing the change…")
            : event.problems
              ? t("The review found points to fix")
              : t("The review found no problems");
        put(parts, { kind: "step", call: "code-review", text, active: event.state === "started" });
        break;
      }
      case "skill_step":
        if (typeof event.done !== "number" || typeof event.total !== "number") {
          changed = false;
          break;
        }
        put(parts, { kind: "step", call: "skill", text: t("Skill step {done} of {total} done", { done: event.done, total: event.total }) });
        break;
      case "playbook_promotable":
        if (typeof event.title !== "string") {
          changed = false;
          break;
        }
        // The chat always says three: that is the count at which a playbook becomes promotable.
        parts.push({
          kind: "step",
          text: t("This playbook has worked {count} times: you can save it as a skill in Settings › Memory. {title}", {
            count: 3,
            title: event.title,
          }),
        });
        break;
      case "playbook_learned":
        if (typeof event.title !== "string") {
          changed = false;
          break;
        }
        parts.push({ kind: "step", text: t("Saved a playbook for next time: {title}", { title: event.title }) });
        break;
      case "memory_update": {
        const added = Array.isArray(event.added) ? event.added.filter((x): x is string => typeof x === "string") : [];
        const removed = Array.isArray(event.removed) ? event.removed.filter((x): x is string => typeof x === "string") : [];
        for (const a of added) parts.push({ kind: "step", text: `${t("Remembered")}: ${a}` });
        for (const r of removed) parts.push({ kind: "step", text: `${t("Forgot")}: ${r}` });
        changed = added.length + removed.length > 0;
        break;
      }
      case "answer_started":
        if (!parts.length || parts.some((p) => p.call === "answer")) {
          changed = false;
          break;
        }
        finish();
        put(parts, { kind: "step", call: "answer", text: t("Writing the answer…"), active: true });
        break;
      default:
        changed = false;
    }
    if (!changed) return;
    this.parts = [...parts];
    this.scheduleFlush();
  }

  private toolResult(parts: ReasoningPart[], event: Json, tool: string, titled: (s: string) => string): void {
    const result = asObject(event.result);
    const failed = isFailedToolResult(result);
    if (!failed && OFFICE_TOOLS.has(tool) && typeof result.path === "string") this.savedOfficePaths.push(result.path);
    if (tool === "remote_connect" && result.openSettings === "remote") this.host.dispatchWindowEvent("tavlinor:open-settings", "remote");
    const { detail, more } = toolResultDetail(tool, result);
    const id = typeof event.actionId === "string" ? event.actionId : undefined;
    const at = id === undefined ? -1 : parts.findIndex((p) => p.kind === "tool" && p.call === id);
    const base: ReasoningPart = at >= 0 ? parts[at] : { kind: "tool", call: id, text: "", title: titled(toolLabel(tool)) };
    const next: ReasoningPart = { ...base, state: failed ? "failed" : "done", active: false, detail, more };
    if (at >= 0) parts[at] = next;
    else parts.push(next);
  }

  /** Updates the sub-agent cards for one event; true when the list changed. */
  private updateCards(event: Json): boolean {
    const type = event.type;
    const args = asObject(event.args);
    const result = asObject(event.result);
    const replace = (card: AgentCard) => {
      const at = this.cards.findIndex((c) => c.id === card.id);
      const next = [...this.cards];
      if (at >= 0) next[at] = card;
      else next.push(card);
      this.cards = next;
      return true;
    };
    const update = (id: string | undefined, change: (c: AgentCard) => AgentCard) => {
      const at = this.cards.findIndex((c) => c.id === id);
      if (at < 0) return false;
      return replace(change(this.cards[at]));
    };

    const spawnedId = type === "tool_intent" && event.tool === "agent" ? clip(args.agentId) : undefined;
    if (spawnedId) {
      const id = spawnedId;
      const turn = turnOf(args);
      const old = this.cards.find((c) => c.id === id);
      return replace({
        id,
        name: clip(args.name) ?? t("Sub-agent"),
        task: clip(args.task) ?? "",
        turn,
        status: "running",
        step: turn > 1 ? t("Working again on a new instruction") : t("Started working"),
        steps: old?.steps ?? 0,
      });
    }
    if (type === "tool_result" && event.tool === "agent") {
      const first = typeof result.report === "string" ? result.report.split("\n").map((l) => l.trim()).find((l) => l !== "") : undefined;
      const line = first?.slice(0, DETAIL_WIDTH);
      return update(clip(result.agentId), (c) =>
        result.ok === false
          ? { ...c, status: "problem", problem: line ?? t("Could not finish the work"), step: t("The main agent is deciding the next instruction…") }
          : { ...c, status: "done", step: t("Handed in a report"), report: line, problem: undefined },
      );
    }
    if (typeof event.agentId !== "string") return false;
    const tool = typeof event.tool === "string" ? event.tool : clip(asObject(event.action).tool);
    const label = tool ? toolLabel(tool) : "";
    switch (type) {
      case "tool_intent":
        return update(event.agentId, (c) => ({ ...c, status: "running", step: toolIntent(tool ?? "", event.args), problem: undefined }));
      case "status":
        if (event.toolExecutionStarted !== true) return false;
        return update(event.agentId, (c) => ({ ...c, status: "running", step: `${label}…` }));
      case "approval":
        if (event.status !== "waiting_approval") return false;
        return update(event.agentId, (c) => ({ ...c, status: "waiting", step: t("{label}: waiting for approval…", { label }) }));
      case "tool_result":
        return update(event.agentId, (c) => {
          const steps = c.steps + 1;
          if (result.ok === false || (result.error !== undefined && result.error !== null)) {
            const e = errorClip(result.error);
            const problem = t("{label} failed", { label }) + (e ? `: ${e}` : "");
            return { ...c, steps, status: "problem", problem };
          }
          return { ...c, steps, status: "running", step: t("{label} done", { label }) };
        });
      case "host_retry": {
        const line = retryLine(event.reason);
        if (!line) return false;
        return update(event.agentId, (c) => ({ ...c, status: "problem", problem: line }));
      }
      default:
        return false;
    }
  }
}
