// The bridge client: the one module through which the views reach the back
// end. Every operation calls one command by name and answers with an envelope
// instead of throwing. Names beginning with "native_" or "plugin:" go to the
// shell; every other name is a legacy command answered here, from the legacy
// table, by calling native commands.
import { t, tError } from "../i18n/locale";
import { cameFrom, RUNTIME_UNAVAILABLE, stamped, type Unlisten } from "../shell/pageApi";
import { ChatClient, chatResult, type ChatResult } from "./chat";
import { pageEnv, type BridgeEnv } from "./env";
import { passThroughHandlers } from "./passThrough";
import { defaultAgentState, type AgentState, type SnapshotLoader } from "./snapshot";
import { asObject, errorText, type Envelope, type Json, type LegacyHandler } from "./types";

export const MSG_NOT_CONNECTED = "This feature is not connected to the native engine yet.";
export const MSG_SOMETHING_ELSE_RUNNING =
  "Something else is running (a model install, a runtime install or a chat). Try again when it finishes.";
export const MSG_MAIN_NOT_RESPONDING = "The main window is not responding. Please open the Tavlinor workspace.";
export const MSG_NEEDS_APPROVAL_IN_MAIN = "A tool needs approval in the main window.";
const SETTINGS_BUSY_MARK = "Finish the active native operation";
export const PET_FORWARD_TIMEOUT_MS = 1_800_000;

export const PET_CHAT_REQUEST = "tavlinor://pet-chat-request";
export const PET_CHAT_RESPONSE = "tavlinor://pet-chat-response";
export const PET_BUBBLE = "tavlinor://pet-bubble";
export const PET_OPEN_CHAT = "tavlinor://pet-open-chat";
export const CHAT_INGRESS = "tavlinor://chat-ingress";

export function isLegacyCommand(command: string): boolean {
  return !command.startsWith("native_") && !command.startsWith("plugin:");
}

function trimmedOrNull(v: unknown): string | null {
  return typeof v === "string" && v.trim() !== "" ? v.trim() : null;
}

function replyContextOrNull(v: unknown): unknown {
  const ctx = asObject(v);
  return typeof ctx.text === "string" && ctx.text.trim() !== "" ? v : null;
}

export interface BridgeOptions {
  env?: BridgeEnv;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

export type Bridge = ReturnType<typeof createBridge>;

export function createBridge(options: BridgeOptions = {}) {
  const env = options.env ?? pageEnv();
  const setTimer = options.setTimeout ?? ((fn: () => void, ms: number) => globalThis.setTimeout(fn, ms));
  const clearTimer = options.clearTimeout ?? ((h: unknown) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>));
  // Translated once, when the client is made, as the views expect a stable text.
  const notConnected = t(MSG_NOT_CONNECTED);

  let baseState: AgentState = defaultAgentState();
  let snapshotLoader: SnapshotLoader | null = null;
  let responder: "none" | "installing" | "installed" = "none";

  const chat: ChatClient = new ChatClient({
    env,
    setTimeout: setTimer,
    clearTimeout: clearTimer,
    snapshot: async (thread): Promise<AgentState> => {
      if (snapshotLoader) return snapshotLoader(thread);
      // Without the full loader, a chat result carries the base state and the thread's recent turns.
      try {
        const page = await chat.historyPage(thread);
        return { ...baseState, conversationHistory: page.turns as unknown as Json[], conversationHistoryHasMore: page.hasMore };
      } catch {
        return { ...baseState };
      }
    },
  });

  const legacy = new Map<string, LegacyHandler>();
  const register = (handlers: Record<string, LegacyHandler>) => {
    for (const [name, handler] of Object.entries(handlers)) legacy.set(name, handler);
  };
  register(chat.legacyHandlers());
  register(passThroughHandlers({ openHttpUrl: (invoke, url) => openHttpUrl(invoke, url) }));

  async function openHttpUrl(invoke: (c: string, a?: Json) => Promise<unknown>, url: unknown): Promise<null> {
    const u = typeof url === "string" ? url : "";
    if (!/^https?:\/\//i.test(u)) throw new Error("Only http(s) addresses can be opened.");
    await invoke("plugin:opener|open_url", { url: u });
    return null;
  }

  function installPetResponder(): void {
    if (env.label() !== "main" || responder !== "none") return;
    responder = "installing";
    (async () => {
      const events = await env.events();
      await events.listen(PET_CHAT_REQUEST, (payload) => {
        const p = asObject(payload);
        // Only the pet window hands chats to the main window.
        if (!cameFrom(payload, "pet")) return;
        if (typeof p.requestId !== "string" || typeof p.message !== "string") return;
        const requestId = p.requestId;
        const message = p.message;
        const respond = (body: Json) => void Promise.resolve(events.emit(PET_CHAT_RESPONSE, stamped({ requestId, ...body }, env.label()))).catch(() => {});
        chat
          .enqueueChat(() => chat.runMainChat(null, message, null, []))
          .then((res) => {
            const reply = res.approvalRequest ? `${res.reply}\n\n${t(MSG_NEEDS_APPROVAL_IN_MAIN)}`.trim() : res.reply;
            respond({ reply, error: null });
          })
          .catch((e) => respond({ reply: "", error: errorText(e) }));
      });
      responder = "installed";
    })().catch(() => {
      responder = "none";
    });
  }

  async function forwardChatToMainWindow(message: string): Promise<ChatResult> {
    const events = await env.events();
    const requestId = `${env.now()}-${env.randomSuffix()}`;
    return new Promise<ChatResult>((resolve, reject) => {
      let unlisten: Unlisten | null = null;
      let finished = false;
      const stop = () => {
        finished = true;
        clearTimer(timer);
        unlisten?.();
      };
      const timer = setTimer(() => {
        stop();
        reject(new Error(MSG_MAIN_NOT_RESPONDING));
      }, PET_FORWARD_TIMEOUT_MS);
      events
        .listen(PET_CHAT_RESPONSE, (payload) => {
          const p = asObject(payload);
          if (finished || p.requestId !== requestId || !cameFrom(payload, "main")) return;
          stop();
          if (p.error !== undefined && p.error !== null && p.error !== "") reject(new Error(errorText(p.error)));
          else resolve(chatResult(String(p.reply ?? ""), { ...baseState, conversationHistory: [] }));
        })
        .then((u) => {
          unlisten = u;
          if (finished) u();
          else return events.emit(PET_CHAT_REQUEST, stamped({ requestId, message }, env.label()));
        })
        .catch((e) => {
          stop();
          reject(e);
        });
    });
  }

  async function invokeLegacyCommand(invoke: (c: string, a?: Json) => Promise<unknown>, command: string, args?: Json): Promise<unknown> {
    chat.invoke = invoke;
    installPetResponder();
    if (command === "run_agent_chat" && env.label() === "pet") {
      const m = asObject(args?.request).message;
      return forwardChatToMainWindow(typeof m === "string" ? m : "");
    }
    const handler = legacy.get(command);
    if (!handler) throw new Error(notConnected);
    try {
      return await handler(args, invoke);
    } catch (e) {
      if (errorText(e).includes(SETTINGS_BUSY_MARK)) throw new Error(MSG_SOMETHING_ELSE_RUNNING);
      throw e;
    }
  }

  async function invokeCommand<T = unknown>(command: string, args?: Json): Promise<Envelope<T>> {
    let invoke: (c: string, a?: Json) => Promise<unknown>;
    try {
      invoke = (await env.core()).invoke;
    } catch {
      return { data: null, error: RUNTIME_UNAVAILABLE, unavailable: true };
    }
    try {
      const data = isLegacyCommand(command) ? await invokeLegacyCommand(invoke, command, args) : await invoke(command, args);
      return { data: data as T, error: null, unavailable: false };
    } catch (e) {
      return { data: null, error: tError(e), unavailable: false };
    }
  }

  const call = <T = unknown>(command: string, request?: Json | null) =>
    request === undefined ? invokeCommand<T>(command) : invokeCommand<T>(command, { request });

  async function subscribe(event: string, handler: (payload: unknown) => void, from?: string): Promise<Unlisten | null> {
    try {
      const events = await env.events();
      return await events.listen(event, (payload) => {
        if (from === undefined || cameFrom(payload, from)) handler(payload);
      });
    } catch {
      return null;
    }
  }

  async function emitToWindow(label: string, event: string, payload: unknown): Promise<void> {
    try {
      const events = await env.events();
      const body = stamped(payload, env.label());
      try {
        if (!events.emitTo) throw new Error("no emitTo");
        await events.emitTo(label, event, body);
      } catch {
        await events.emit(event, body);
      }
    } catch {
      // Emitters report nothing.
    }
  }

  const num = (v: unknown) => (typeof v === "number" ? Math.round(v) : v);

  return {
    env,
    chat,
    invokeCommand,
    invokeLegacyCommand,
    isLegacyCommand,
    /** Adds or replaces handlers of the legacy table (feature adapters register their own). */
    registerLegacy: register,
    setLegacyBaseState(state: AgentState) {
      baseState = state;
    },
    getLegacyBaseState: () => baseState,
    /** Installs the full snapshot loader; chat results then carry its snapshots. */
    setSnapshotLoader(loader: SnapshotLoader | null) {
      snapshotLoader = loader;
    },

    subscribeToChatStream: (h: (p: unknown) => void) => subscribe("tavlinor://chat-stream", h),
    subscribeToChatIngress: (h: (p: unknown) => void) => subscribe(CHAT_INGRESS, h, "pet"),
    subscribeToPetBubble: (h: (p: unknown) => void) => subscribe(PET_BUBBLE, h, "main"),
    subscribeToPetOpenChat: (h: (p: unknown) => void) => subscribe(PET_OPEN_CHAT, h, "pet"),
    emitPetBubble: (payload: unknown) => emitToWindow("pet", PET_BUBBLE, payload),
    emitPetOpenChat: (payload: unknown = { source: "pet" }) => emitToWindow("main", PET_OPEN_CHAT, payload),

    async loadAgentState() {
      const env_ = await call<AgentState>("load_agent_state");
      return env_.data ? env_ : { ...env_, data: defaultAgentState() };
    },
    runtimeStatus: () => call("runtime_status"),
    refreshAppUpdate: () => call("refresh_app_update"),
    performAppUpdate: () => call("perform_app_update"),
    cancelAppUpdateDownload: () => call("cancel_app_update_download"),
    startBootstrapOnboarding: (preferredLanguage?: string) =>
      invokeCommand("start_bootstrap_onboarding", { preferredLanguage: trimmedOrNull(preferredLanguage) }),
    runAgentChat: (
      message: string,
      attachments: unknown[] = [],
      streamId?: string,
      deviceLocation?: unknown,
      preferredLanguage?: string,
      replyContext?: unknown,
      threadId?: string | null,
    ) =>
      call<ChatResult>("run_agent_chat", {
        message,
        attachments,
        threadId,
        replyContext: replyContextOrNull(replyContext),
        streamId,
        deviceLocation,
        preferredLanguage: trimmedOrNull(preferredLanguage),
      }),
    steerAgentChat: (o: Json) =>
      call<ChatResult>("steer_agent_chat", {
        originalMessage: o.originalMessage,
        steeringMessage: o.steeringMessage,
        threadId: o.threadId,
        originalAttachments: o.originalAttachments ?? [],
        steeringAttachments: o.steeringAttachments ?? [],
        replyContext: replyContextOrNull(o.replyContext),
        streamId: o.streamId,
        deviceLocation: o.deviceLocation ?? null,
        preferredLanguage: trimmedOrNull(o.preferredLanguage),
      }),
    runAuxiliaryChat: (threadId: string | null | undefined, message: string, streamId: string, deviceLocation?: unknown) =>
      call("run_auxiliary_chat", { threadId, message, streamId, deviceLocation }),
    cancelAutomation: (streamId?: string) => (streamId === undefined ? invokeCommand("cancel_automation") : call("cancel_automation", { streamId })),
    resolvePendingApproval: (approvalId: string, decision: string) => call("resolve_pending_approval", { approvalId, decision }),
    resolveParallelApproval: (streamId: string, approvalId: string, decision: string) =>
      call("resolve_parallel_approval", { streamId, approvalId, decision }),
    uploadChatAttachment: (name: string, mimeType: string, bytesBase64: string) =>
      call("upload_chat_attachment", { name, mimeType, bytesBase64 }),
    readChatAttachmentPreview: (storedPath: string, mimeType?: string) => call("read_chat_attachment_preview", { storedPath, mimeType }),
    loadConversationHistoryPage: (offset: number, limit = 24, threadId?: string | null) =>
      call("load_conversation_history_page", { offset, limit, threadId }),
    clearConversationHistory: () => call("clear_conversation_history"),
    setActiveModel: (modelId: string) => call("set_active_model", { modelId }),
    saveOpenAiApiKey: (apiKey: string) => call("save_openai_api_key", { apiKey }),
    installLocalModel: (modelId: string, preferredLanguage?: string) =>
      call("install_local_model", { modelId, preferredLanguage: trimmedOrNull(preferredLanguage) }),
    getLocalModelInstallStatus: () => call("get_local_model_install_status"),
    cancelLocalModelInstall: () => call("cancel_local_model_install"),
    getLocalModelRuntimeStatus: (modelId: string) => call("get_local_model_runtime_status", { modelId }),
    prepareLocalModelRuntime: (modelId: string) => call("prepare_local_model_runtime", { modelId }),
    suspendLocalModelRuntime: (reason?: string) => call("suspend_local_model_runtime", reason !== undefined ? { reason } : null),
    deleteLocalModel: (modelId: string) => call("delete_local_model", { modelId }),
    telegramConnect: (token: string) => call("telegram_connect_command", { token }),
    telegramDisconnect: () => call("telegram_disconnect_command"),
    githubConnect: () => call("github_connect_command"),
    githubCancelAuthorization: () => call("github_cancel_authorization_command"),
    githubDisconnect: () => call("github_disconnect_command"),
    managedBrowserServiceStatus: () => call("managed_browser_service_status"),
    selectManagedBrowserProfile: (profileId: string) => call("select_managed_browser_profile_command", { profileId }),
    startManagedBrowser: (profileId?: string) =>
      profileId !== undefined ? call("start_managed_browser", { profileId }) : invokeCommand("start_managed_browser"),
    stopManagedBrowser: () => call("stop_managed_browser"),
    resetManagedBrowser: () => call("reset_managed_browser"),
    logoutGoogleAccount: () => call("logout_google_account_command"),
    managedBrowserOpenTab: (url: string) => call("managed_browser_open_tab_command", { url }),
    managedBrowserFocusTab: (tab: Json) => call("managed_browser_focus_tab_command", tab),
    managedBrowserReloadTab: () => call("managed_browser_reload_tab_command"),
    managedBrowserCloseTab: () => call("managed_browser_close_tab_command"),
    autocapturerTargets: () => call("autocapturer_targets_command"),
    autocapturerSelectSaveDir: () => call("autocapturer_select_save_dir_command"),
    autocapturerTargetPreview: (target: unknown) => call("autocapturer_target_preview_command", { target }),
    autocapturerCapture: (request: Json) => call("autocapturer_capture_command", request),
    autocapturerSave: (request: Json) => call("autocapturer_save_command", request),
    autocapturerCleanup: (imagePaths: string[]) => call("autocapturer_cleanup_command", { imagePaths }),
    resetAppData: (disconnectPlugins: boolean, preferredLanguage?: string) =>
      call("reset_app_data_command", { disconnectPlugins, preferredLanguage: trimmedOrNull(preferredLanguage) }),
    uninstallApp: () => call("uninstall_app_command"),
    startSkillRecording: (title: string) => call("start_skill_recording_command", { title }),
    stopSkillRecording: (sessionId: string) => call("stop_skill_recording_command", { sessionId }),
    getSkillRecordingStatus: (sessionId: string) => call("skill_recording_status_command", { sessionId }),
    cancelSkillRecording: (sessionId: string) => call("cancel_skill_recording_command", { sessionId }),
    saveSkillRecording: (sessionId: string, title: string) => call("save_skill_recording_command", { sessionId, title }),
    loadRecordedSkill: (itemId: string) => call("load_recorded_skill_command", { itemId }),
    saveRecordedSkillEdit: (itemId: string, title: string, stepIndices: number[]) =>
      call("save_recorded_skill_edit_command", { itemId, title, stepIndices }),
    runRecordedSkill: (itemId: string) => call("run_recorded_skill_command", { itemId }),
    deleteVaultItem: (itemId: string, kind: string) => call("delete_vault_item", { itemId, kind }),
    deleteTaskSession: (taskSessionId: string) => call("delete_task_session_command", { taskSessionId }),
    runtimeDeleteCronJob: (id: string) => call("runtime_delete_cron_job", { id }),
    runtimePauseCron: (id: string) => call("runtime_pause_cron", { id }),
    runtimeResumeCron: (id: string) => call("runtime_resume_cron", { id }),
    runtimeTriggerCron: (id: string) => call("runtime_trigger_cron", { id }),
    runtimeRegisterCronJob: (request: Json) => call("runtime_register_cron_job", request),
    runtimeRegisterPlugin: (request: Json) => call("runtime_register_plugin", request),
    sessionToolList: () => call("session_tool_list"),
    sessionToolHistory: (request: Json) => call("session_tool_history", request),
    sessionToolSpawn: (request: Json) => call("session_tool_spawn", request),
    sessionToolSend: (request: Json) => call("session_tool_send", request),
    sessionToolArchive: (request: Json) => call("session_tool_archive", request),
    sessionToolTerminate: (request: Json) => call("session_tool_terminate", request),
    sessionToolRestart: (request: Json) => call("session_tool_restart", request),
    sessionToolResume: (request: Json) => call("session_tool_resume", request),
    zuvoDozeAgentsList: (sessionKey?: string) =>
      call("zuvodoze_tool_invoke_command", { toolName: "agents_list", args: sessionKey ? { agentSessionKey: sessionKey, sessionKey } : {} }),
    zuvoDozeSubagents: (options: Json = {}) => {
      const args: Json = {};
      if (options.sessionKey !== undefined && options.sessionKey !== null) {
        args.sessionKey = options.sessionKey;
        args.agentSessionKey = options.sessionKey;
      }
      for (const k of ["action", "target", "message"]) if (options[k] !== undefined && options[k] !== null) args[k] = options[k];
      if (typeof options.recentMinutes === "number") args.recentMinutes = options.recentMinutes;
      return call("zuvodoze_tool_invoke_command", { toolName: "subagents", args });
    },
    zuvoDozeSessionsSpawn: (args: Json) => call("zuvodoze_tool_invoke_command", { toolName: "sessions_spawn", args }),
    zuvoDozeSessionsSend: (args: Json) => call("zuvodoze_tool_invoke_command", { toolName: "sessions_send", args }),
    systemRunExecute: (request: Json) => call("system_run_execute", request),
    systemRunList: () => call("system_run_list"),
    systemWhich: (command: string) => call("system_which", { command }),
    systemNotify: (request: Json) => call("system_notify", request),
    systemProcessList: () => call("system_process_list"),
    readLocalImagePreview: (path: string) => call("read_local_image_preview_command", { path }),
    openLocalPath: (path: string) => call("open_local_path_command", { path }),
    revealLocalPath: (path: string) => call("reveal_local_path_command", { path }),
    openExternalUrl: (url: string) => call("open_external_url_command", { url }),
    openPermissionSettings: (kind: string) => call("open_permission_settings_command", { kind }),
    getDeviceLocationAuthorizationStatus: () => call("device_location_authorization_status_command"),
    requestDeviceLocationFromSystem: (timeoutMs?: number, preferredLanguage?: string) =>
      call("request_device_location_command", { timeoutMs: timeoutMs ?? null, preferredLanguage: preferredLanguage ?? null }),
    loadFloatingPetState: () => call("load_floating_pet_state_command"),
    setFloatingPetEnabled: (enabled: boolean) => call("set_floating_pet_enabled_command", { enabled }),
    saveFloatingPetPosition: (x: number, y: number) => call("save_floating_pet_position_command", { x: num(x), y: num(y) }),
    revealMainWindow: () => call("reveal_main_window_command"),
    recordAppUserActivity: () => call("record_app_user_activity"),
    createWorkflowFromTaskSessions: (
      title: string,
      taskSessionIds: string[],
      scheduleType = "none",
      triggerText: string | null = null,
      workflowId: string | null = null,
      workflowItemKind: string | null = null,
    ) => call("create_workflow_from_task_sessions_command", { title, taskSessionIds, scheduleType, triggerText, workflowId, workflowItemKind }),
    resolvePermissionTextDecision: (permissionRequest: unknown, userMessage: string) =>
      call("resolve_permission_text_decision", { permissionRequest, userMessage }),
    resumeAutomation: (computerTask: unknown) => call("resume_automation", { computerTask }),
    resetWorkspaceBootstrapDev: () => call("reset_workspace_bootstrap_dev"),
    runtimeRegisterNode: (request: Json) => call("runtime_register_node", request),
    runtimeRegisterCanvas: (request: Json) => call("runtime_register_canvas", request),
    runtimeDeleteNode: (id: string) => call("runtime_delete_node", { id }),
    runtimeStartNode: (id: string) => call("runtime_start_node", { id }),
    runtimeStopNode: (id: string) => call("runtime_stop_node", { id }),
    runtimeDeletePlugin: (id: string) => call("runtime_delete_plugin", { id }),
    runtimeEnablePlugin: (id: string) => call("runtime_enable_plugin", { id }),
    runtimeDisablePlugin: (id: string) => call("runtime_disable_plugin", { id }),
    runtimeDeleteCanvas: (id: string) => call("runtime_delete_canvas", { id }),
    runtimeActivateCanvas: (id: string) => call("runtime_activate_canvas", { id }),
    runtimeArchiveCanvas: (id: string) => call("runtime_archive_canvas", { id }),
    clusterEnterHelperMode: (port?: number) => call("cluster_enter_helper_mode", { port: port ?? null }),
    clusterPairNode: (request: Json) => call("cluster_pair_node", request),
    clusterPrepareModel: (request: Json) => call("cluster_prepare_model", request),
    clusterRunBenchmark: (request: Json) => call("cluster_run_benchmark", request),
    clusterStartDistributed: (request: Json) => call("cluster_start_distributed", request),
    clusterScanCandidates: () => call("cluster_scan_candidates"),
    clusterPollConnections: () => call("cluster_poll_connections"),
    clusterStopDistributed: () => call("cluster_stop_distributed"),
    clusterRequestNodeConnection: (nodeId: string) => call("cluster_request_node_connection", { nodeId }),
    clusterForgetNode: (nodeId: string) => call("cluster_forget_node", { nodeId }),
    clusterConfirmConnection: (requestId: string) => call("cluster_confirm_connection", { requestId }),
  };
}

let pageBridge: Bridge | null = null;

/** The bridge client of this page, made on first use. */
export function bridge(): Bridge {
  return (pageBridge ??= createBridge());
}
