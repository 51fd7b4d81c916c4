#include "features/launch/api/run_start.hpp"

#include <chrono>
#include <mutex>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/quit/shutdown.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/clipboard/api/clipboard_review.hpp"
#include "features/cluster/api/lanes.hpp"
#include "features/history/api/history_store.hpp"
#include "features/worker/api/worker.hpp"
#include "features/launch/api/workspace.hpp"
#include "features/notes/api/profile_context.hpp"
#include "features/policy/api/scope_review.hpp"
#include "features/pet/api/pet_reply.hpp"
#include "features/providers/api/agent_provider_budget.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/team/api/agents.hpp"

namespace native_agent {

using native_agent_core::NativeRun;
using native_agent_core::RunRef;
using native_global_policy::NativeMainActor;

void note_priority_waiting() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    PRIORITY_WAIT_MS.exchange(ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

std::optional<std::string> direct_policy_upgrade_ingress(const NativeRun& run, bool launched_by_workflow,
                                                         bool previous_run, bool pet_reply_receipt) {
    if (run.id.empty() || launched_by_workflow || previous_run || pet_reply_receipt || run.kind == RunKind::worker)
        return std::nullopt;
    return run.id;
}

bool message_size_ok(std::string_view message) {
    return message.size() <= kMaxMessageBytes && !base::text::trim(message).empty();
}

namespace {

// Stage A, step 2: the consent table in its row order.
Status check_consents(const NativeStartRequest& r, bool direct) {
    const bool scope_free = !r.petReplyReceipt && r.taskFileNames.empty() && r.routineReadFiles.empty();
    auto need = [](bool ok, const char* message) -> Status {
        if (!ok) return base::fail(message);
        return base::ok();
    };
    if (r.windowFocusConsent)
        TRY(need(direct && scope_free,
                 "Window focus requires fresh Direct Main without file scopes or continuation"));
    if (r.clipboardImportRequested) {
        TRY(need(direct && scope_free && r.attachments.empty() && !r.image,
                 "Clipboard input requires a new Direct Main text-only request, without other scopes or "
                 "attachments"));
    } else if (!r.taskFileNames.empty()) {
        TRY(need(direct && !r.petReplyReceipt && r.routineReadFiles.empty(),
                 "Task-created file scope needs a new direct Main request on a supported platform with a verified "
                 "native backend, without other file scopes"));
    } else if (!r.routineReadFiles.empty()) {
        TRY(need(direct && !r.petReplyReceipt, "Routine read scope requires a new direct Main request"));
    }
    TRY(need(message_size_ok(r.message), kMessageSize));
    if (r.observationModelConsent)
        TRY(need(r.semanticActionConsent && r.desktopSequenceConsent,
                 "Observation transmission review requires separately enabled new Main semantic sequence"));
    if (r.typedKeyConsent) TRY(need(r.semanticActionConsent, "Keys require separate key and desktop action consent"));
    if (r.semanticActionConsent) TRY(need(direct, "Semantic action requires a new direct Main run"));
    if (r.desktopPressConsent)
        TRY(need(direct, "Desktop press consent requires a NEW direct main-window native-only run; not workers, "
                         "workflow or continuation"));
    if (r.desktopScrollConsent)
        TRY(need(direct, "Desktop scroll consent requires a NEW direct main-window native-only run; not workers, "
                         "workflow or continuation"));
    if (r.desktopClickConsent)
        TRY(need(direct, "Visual click consent requires a NEW direct main-window native-only run; not workers, "
                         "workflow or continuation"));
    if (r.visualProposalConsent)
        TRY(need(r.desktopClickConsent,
                 "Visual proposal requires fresh direct-main click and separate model-review opt-in"));
    TRY(r.validated_desktop_limit());
    if (r.desktopSequenceConsent)
        TRY(need(r.semanticActionConsent || r.desktopPressConsent || r.desktopScrollConsent ||
                     r.desktopClickConsent || r.desktopTextConsent || r.desktopTextInsertionConsent,
                 "Sequence requires at least one separately enabled desktop type"));
    if (r.visualDragConsent) TRY(need(r.visualProposalConsent, "Drag requires separate model-review and click opt-in"));
    if (r.visualDoubleConsent)
        TRY(need(r.desktopClickConsent, "Double-click requires separate direct-main click opt-in"));
    if (r.visualRightConsent)
        TRY(need(r.visualProposalConsent, "Right-click suggestion requires separate model-review and click opt-in"));
    if (r.captureConsent) TRY(need(direct, "Capture consent requires a new direct main run"));
    if (r.desktopTextInsertionConsent)
        TRY(need(direct, "Text insertion consent requires a NEW direct Main run, no worker/workflow/continuation"));
    if (r.clipboardWriteConsent)
        TRY(need(direct && scope_free, "Clipboard write requires separate new direct Main opt-in without "
                                       "inherited/file-scope authority"));
    if (r.selectedTextCopyConsent)
        TRY(need(direct && scope_free, "Selected-text copy requires separate new direct Main opt-in without "
                                       "inherited/file-scope authority"));
    if (r.desktopTextConsent)
        TRY(need(direct, "Desktop text consent requires a NEW direct main-window native-only run; not workers, "
                         "workflow or continuation"));
    if (r.petReplyReceipt)
        TRY(need(direct && r.attachments.empty() && !r.image && !r.semanticActionConsent && !r.desktopClickConsent &&
                     !r.desktopScrollConsent && !r.captureConsent && !r.desktopPressConsent &&
                     !r.desktopTextInsertionConsent && !r.desktopTextConsent,
                 "Pet reply receipt requires an unchanged new text-only main request without inherited authority"));
    return base::ok();
}

// Stage D: the policy actor, step by step.
Result<NativeMainActor> build_actor(const NativeStartRequest& r, const NativeRun& run, bool launch_guard) {
    auto ingress = direct_policy_upgrade_ingress(run, launch_guard, r.previousRunId.has_value(),
                                                 r.petReplyReceipt.has_value());
    NativeMainActor actor = TRY(NativeMainActor::after_verified_main_window(run.id));
    actor = TRY(std::move(actor).with_expected_model(r.expectedModel));
    std::optional<native_global_policy::DirectPolicyIngress> proof;
    if (ingress) proof = native_global_policy::DirectPolicyIngress{*ingress};
    actor = TRY(std::move(actor).with_policy_upgrade_ingress(std::move(proof)));
    if (r.captureConsent) actor = TRY(std::move(actor).with_capture_opt_in());
    NativeMainActor::Consents consents;
    consents.window_focus = r.windowFocusConsent;
    consents.selected_text_copy = r.selectedTextCopyConsent;
    consents.clipboard_write = r.clipboardWriteConsent;
    consents.pointer = r.visualProposalConsent;
    consents.double_click = r.visualDoubleConsent;
    consents.right_click = r.visualRightConsent;
    consents.drag = r.visualDragConsent;
    consents.typed_keys = r.typedKeyConsent;
    if (r.desktopTextConsent) actor = TRY(std::move(actor).with_desktop_text_opt_in());
    if (r.desktopTextInsertionConsent) actor = TRY(std::move(actor).with_desktop_text_insertion_opt_in());
    if (r.desktopPressConsent) actor = TRY(std::move(actor).with_desktop_opt_in());
    if (r.desktopScrollConsent) actor = TRY(std::move(actor).with_desktop_scroll_opt_in());
    if (r.desktopClickConsent) actor = TRY(std::move(actor).with_desktop_click_opt_in());
    actor = TRY(std::move(actor).with_consents(consents));
    if (r.semanticActionConsent) actor = TRY(std::move(actor).with_semantic_opt_in());
    if (r.desktopSequenceConsent) {
        const std::uint8_t limit = TRY(r.validated_desktop_limit());
        actor = TRY(std::move(actor).with_desktop_sequence_limit(limit));
    }
    return actor;
}

template <class F>
auto on_blocking_pool(F fn) -> std::optional<std::invoke_result_t<F>> {
    auto rx = base::spawn_blocking_result(std::move(fn));
    auto got = rx.recv();
    if (!got) return std::nullopt;
    return std::move(*got);
}

}  // namespace

Result<NativeStartResponse> start_native_task_guarded(const platform::shell::App& app,
                                                      const platform::shell::WebviewWindow& window,
                                                      NativeStartRequest request, LaunchGuardRef launch_guard,
                                                      bool worker, bool auxiliary) {
    // Stage A: where the call comes from, then the consent table.
    TRY(verify_main(window));
    const bool direct = !worker && !launch_guard && !request.previousRunId;
    TRY(check_consents(request, direct));

    // Stage B: binding and preparation.
    types::StoragePaths paths = TRY(support::state::storage_paths());
    auto state = TRY(providers::catalog::build_model_state(paths));
    const std::string model_id = state.active_model_id;
    const bool ordinary = !worker && !launch_guard && request.ordinary_text();
    if (auxiliary) return base::fail(kExclusiveChatRequired);
    std::vector<native_agent_attachments::TextAttachment> attachments;
    for (const auto& a : request.attachments) attachments.push_back({a.name, a.text});
    auto documents = TRY(native_agent_attachments::Documents::validate(attachments));
    if (launch_guard) TRY(launch_guard->verify(paths));
    std::optional<std::string> profile;
    if (!worker) {
        auto root = paths.root;
        auto job = on_blocking_pool([root] { return native_profile_context::Context::capture(root); });
        if (!job) return base::fail(kProfileWorkerStopped);
        profile = TRY(std::move(*job));
    }
    if (request.expectedModel && *request.expectedModel != model_id) return base::fail(kReviewedModelChangedBeforeStart);
    Json image_set = request.image ? request.image->value : Json(nullptr);
    auto image_job = on_blocking_pool(
        [image_set, model_id] { return native_agent_image::ImageInput::validate_set(image_set, model_id); });
    if (!image_job) return base::fail(kPngWorkerFailed);
    std::optional<native_agent_image::ImageInput> images = TRY(std::move(*image_job));
    const std::filesystem::path folder = TRY(workspace(paths));

    // Stage C: the run record.
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), worker ? RunKind::worker : RunKind::main);
    run->gemma4_e4b.store(ordinary && model_id == "gemma4-e4b");
    if (request.agentId) {
        if (worker || launch_guard) return base::fail(kTeamChatOnly);
        if (!native_agents::exists(paths.root, *request.agentId)) return base::fail(kAgentGone);
        run->set_team(*request.agentId, request.delegated);
        if (request.lane) {
            if (!request.delegated) return base::fail(kLaneDelegatedOnly);
            run->set_lane(*request.lane);
            native_cluster::track_lane_run(request.lane->token, run);
        }
    }
    const bool lane_run = run->lane.is_set();
    if (request.clipboardImportRequested) TRY(native_agent_core::set_clipboard_requested(*run));
    if (!request.taskFileNames.empty()) TRY(native_agent_core::set_task_scope_request(*run, request.taskFileNames));
    if (!request.routineReadFiles.empty()) TRY(native_agent_core::set_routine_request(*run, request.routineReadFiles));

    // Stage D: the policy actor.
    NativeMainActor actor = TRY(build_actor(request, *run, launch_guard.has_value()));

    // Stage E: locked admission, the slot first, then the auxiliary chats.
    std::vector<Json> continuation;
    {
        auto active = TRY(ACTIVE.lock_or(kRegistryUnavailable));
        auto chats = TRY(AUXILIARY_CHATS.lock_or(kParallelUnavailable));
        std::erase_if(chats.get(), [](const RunRef& r) { return r->finished.load(); });
        auto& slot = active.get();
        if (!lane_run &&
            (SETTINGS_BUSY.load() || (slot && *slot && !(*slot)->finished.load()) || !chats.get().empty()))
            return base::fail(kRunAlreadyActive);
        std::optional<std::string> api_key;
        if (request.previousRunId) {
            api_key = TRY(support::state::resolve_api_key(paths));
            if (native_agents::run_owner(paths.root, *request.previousRunId) != request.agentId)
                return base::fail(kOtherChat);
        }
        continuation = TRY(native_agent_history::continuation(
            paths.root, request.previousRunId, api_key, native_agent_provider::history_byte_budget(paths)));
        if (launch_guard) TRY(launch_guard->verify(paths));
        if (request.petReplyReceipt) {
            auto key = TRY(support::state::resolve_api_key(paths));
            TRY(native_pet_reply::bind(*request.petReplyReceipt, request.message, run, key));
        }
        if (native_shutdown::admission_blocked()) return base::fail(kQuitting);
        if (auto team = run->team.get()) {
            if (auto recorded = native_agents::record_run(paths.root, team->first, run->id); !recorded) {
                // A start that goes no further leaves no run in the agent's chat.
                return base::fail(recorded.error());
            }
        }
        if (!lane_run) {
            const bool blocked = SETTINGS_BUSY.load() || native_shutdown::admission_blocked();
            if (auto claimed = native_agent_core::claim_native_run_slot(slot, run, blocked); !claimed) {
                if (auto team = run->team.get()) native_agents::forget_run(paths.root, run->id);
                return base::fail(claimed.error());
            }
        }
        // The guards unwind in reverse: the auxiliary list unlocks first, then the slot.
    }

    // Stage F: the worker, detached.
    WorkerInputs inputs;
    inputs.app = app;
    inputs.paths = paths;
    inputs.workspace = folder.string();
    inputs.run = run;
    inputs.origin.kind = OriginKind::direct_main;
    inputs.origin.proof = actor.direct_ingress()
                              ? std::optional(native_global_policy::DirectPolicyIngress{*actor.direct_ingress()})
                              : std::nullopt;
    inputs.origin.actor = std::make_shared<NativeMainActor>(std::move(actor));
    inputs.message = request.message;
    inputs.previous_run_id = request.previousRunId;
    inputs.history = std::move(continuation);
    inputs.attachments = std::move(documents);
    inputs.images = std::move(images);
    if (!worker) inputs.profile = native_profile_context::Context{std::move(profile)};
    inputs.launch_guard = std::move(launch_guard);
    spawn_worker(std::move(inputs));
    return NativeStartResponse{run->id, folder.string()};
}

Result<NativeStartResponse> start_native_task(const platform::shell::App& app,
                                              const platform::shell::WebviewWindow& window,
                                              NativeStartRequest request, bool worker) {
    return start_native_task_guarded(app, window, std::move(request), std::nullopt, worker, false);
}

}  // namespace native_agent
