// The window's face of the run record: the decide commands that answer the
// run's one pending approval, the cancel commands, the worker and provider
// status, and the run's quit hook. Every body runs synchronously within its
// call and never waits on a review: reviews block their own tool threads and
// meet these commands only under the run's pending-decision lock.

#include <optional>
#include <string>

#include "core/ipc/ipc.hpp"
#include "features/launch/agent_requests.hpp"
#include "core/run/run_slot.hpp"
#include "features/providers/api/agent_settings.hpp"
#include "core/quit/shutdown.hpp"
#include "core/vault/state.hpp"
#include "features/apps/api/app_intent_review.hpp"
#include "features/browser_tabs/api/tab_selection_review.hpp"
#include "features/clipboard/api/clipboard_review.hpp"
#include "features/desktop_controls/api/desktop_review.hpp"
#include "features/desktop_pointer/api/pointer_review.hpp"
#include "features/policy/api/scope_review.hpp"
#include "features/policy/api/task_recovery.hpp"
#include "features/skill_runs/api/skill_review.hpp"
#include "features/workspace_files/api/file_reviews.hpp"

namespace native_agent {

namespace {

using native_agent_core::Json;
using native_agent_core::NativeRun;
using native_agent_core::Point;

constexpr std::string_view kOnlyAllowOnceOrDeny = "Only allow_once or deny are supported";
constexpr std::string_view kActiveRunUnavailable = "Active run unavailable";
constexpr std::string_view kExactLiveMainRun = "Exact live Main run required";

std::string text(const Json& request, const char* key) { return request.at(key).get<std::string>(); }
bool flag(const Json& request, const char* key) { return request.at(key).get<bool>(); }
std::optional<Json> optional_value(const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return std::nullopt;
    return *it;
}

Result<Json> done(Status status) {
    if (!status) return base::fail(status.error());
    return Json(true);
}

constexpr std::uint8_t kOwner = 12;  // run launch and ownership

// The dedicated decides: main window (the row's rule), the live main run by
// id, then the decide.
using Decide = Status (*)(NativeRun&, const Json&);
ipc::Command dedicated(std::string_view name, ipc::Params record, Decide decide) {
    return {name, ipc::Form::sync, kOwner, ipc::Caller::main_page(), std::move(record),
            [decide](ipc::Call& call) -> Result<Json> {
                const Json& request = call.request();
                RunRef run = TRY(lookup_kind(text(request, "runId"), RunKind::main));
                return done(decide(*run, request));
            }};
}

Result<Json> approve(ipc::Call& call, RunKind kind) {
    const Json& request = call.request();
    const std::string decision = text(request, "decision");
    if (decision != "allow_once" && decision != "deny") return base::fail(std::string(kOnlyAllowOnceOrDeny));
    const std::string run_id = text(request, "runId");
    auto run = lookup_kind(run_id, kind);
    if (!run && kind == RunKind::main) {
        if (auto auxiliary = lookup_auxiliary(run_id)) run = *auxiliary;
    }
    if (!run) return base::fail(run.error());
    return done((*run)->decide(text(request, "actionId"), decision != "allow_once"));
}

Result<Json> cancel(ipc::Call& call, RunKind kind) {
    const std::string run_id = call.request().at("runId").get<std::string>();
    auto run = lookup_kind(run_id, kind);
    if (!run && kind == RunKind::main) {
        if (auto auxiliary = lookup_auxiliary(run_id)) run = *auxiliary;
    }
    if (!run) return base::fail(run.error());
    (*run)->request_cancel();
    return Json(true);
}

Result<Json> worker_status(ipc::Call&) {
    auto guard = TRY(ACTIVE.lock_or(kRegistryUnavailable));
    const auto& slot = guard.get();
    if (slot && *slot && (*slot)->kind == RunKind::worker) return (*slot)->status_snapshot();
    const bool live_main = slot && *slot && !(*slot)->finished.load();
    Json out = Json::object();
    out["runId"] = nullptr;
    out["runKind"] = nullptr;
    out["activeRunKind"] = live_main ? Json("main") : Json(nullptr);
    out["busy"] = live_main;
    out["status"] = "idle";
    out["pendingApproval"] = nullptr;
    out["result"] = nullptr;
    out["error"] = nullptr;
    return out;
}

Result<Json> provider_status(ipc::Call&) {
    auto paths = TRY(support::state::storage_paths());
    Json out = TRY(native_agent_settings::native_provider_status(paths));
    out["textChatCapacity"] = 1;
    out["standardBackendChoice"] = false;
    auto guard = TRY(ACTIVE.lock_or(kRegistryUnavailable));
    const RunRef run = guard.get() ? *guard.get() : nullptr;
    const bool live = run && !run->finished.load();
    const bool main = run && run->kind == RunKind::main;
    out["activeRunId"] = live && main ? Json(run->id) : Json(nullptr);
    Json pending = nullptr;
    if (main) {
        auto snapshot = TRY(run->pending_approval_snapshot());
        if (snapshot) pending = std::move(*snapshot);
    }
    out["pendingApproval"] = std::move(pending);
    out["activeRunKind"] = live ? Json(native_agent_core::kind_name(run->kind)) : Json(nullptr);
    if (main) {
        auto details = TRY(native_agent_core::get_private_task_recovery(*run));
        out["privateTaskRecovery"] = Json{{"runId", run->id}, {"details", details}};
        auto receipt = TRY(native_agent_core::get_private_skill_recovery(*run));
        out["privateSkillRecovery"] = Json{{"runId", run->id}, {"receipt", receipt}};
    } else {
        out["privateTaskRecovery"] = nullptr;
        out["privateSkillRecovery"] = nullptr;
    }
    out["nativeBusy"] = live || auxiliary_busy();
    return out;
}

Result<Json> skill_local(ipc::Call& call) {
    const Json& request = call.request();
    // The slot stays locked until the decide has answered.
    auto guard = TRY(ACTIVE.lock_or(kActiveRunUnavailable));
    const auto& slot = guard.get();
    if (!slot || !*slot || (*slot)->id != text(request, "runId"))
        return base::fail(std::string(kExactLiveMainRun));
    return done(native_agent_core::decide_skill_local(**slot, text(request, "actionId"), request.at("stepIndex").get<std::uint64_t>(),
                                            text(request, "phase"), optional_value(request, "choice"),
                                            flag(request, "effectConfirmed")));
}

Point point_of(const Json& value) { return Point{value.at(0).get<std::uint32_t>(), value.at(1).get<std::uint32_t>()}; }

}  // namespace

namespace {

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    const auto sync = ipc::Form::sync;
    commands.add({"native_agent_approve", sync, kOwner, main_page, ipc::Params::record<NativeApprovalRequest>(),
                  [](ipc::Call& call) { return approve(call, RunKind::main); }});
    commands.add({"native_worker_approve", sync, kOwner, main_page, ipc::Params::record<NativeApprovalRequest>(),
                  [](ipc::Call& call) { return approve(call, RunKind::worker); }});
    commands.add({"native_agent_cancel", sync, kOwner, main_page, ipc::Params::record<NativeCancelRequest>(),
                  [](ipc::Call& call) { return cancel(call, RunKind::main); }});
    commands.add({"native_worker_cancel", sync, kOwner, main_page, ipc::Params::record<NativeCancelRequest>(),
                  [](ipc::Call& call) { return cancel(call, RunKind::worker); }});
    commands.add({"native_worker_status", sync, kOwner, main_page, ipc::Params::app_window(), worker_status});
    commands.add({"native_agent_provider_status", sync, kOwner, main_page, ipc::Params::app_window(), provider_status});
    commands.add({"native_agent_skill_local", sync, kOwner, main_page,
                  ipc::Params::record<SkillLocalDecision>(), skill_local});

    commands.add(dedicated("native_agent_app_intent", ipc::Params::record<AppIntentDecision>(), [](NativeRun& run, const Json& r) {
        return decide_app_intent(run, text(r, "actionId"), flag(r, "launchNew"), flag(r, "scopeConfirmed"));
    }));
    commands.add(dedicated("native_agent_click_point", ipc::Params::record<NativeClickPointRequest>(), [](NativeRun& run, const Json& r) {
        const Json& button = r.at("button");
        const std::string name = button.is_string() ? button.get<std::string>() : "left";
        return decide_click_button(run, text(r, "actionId"), r.at("x").get<std::uint32_t>(),
                                       r.at("y").get<std::uint32_t>(), name);
    }));
    commands.add(dedicated("native_agent_drag_points", ipc::Params::record<NativeDragPointsRequest>(), [](NativeRun& run, const Json& r) {
        return decide_drag(run, text(r, "actionId"), point_of(r.at("start")), point_of(r.at("end")));
    }));
    commands.add(dedicated("native_agent_tab_selection", ipc::Params::record<TabSelectionDecision>(), [](NativeRun& run, const Json& r) {
        return decide_tab_selection(run, text(r, "actionId"), r.at("index").get<std::uint64_t>(),
                                        flag(r, "scopeConfirmed"));
    }));
    commands.add(dedicated("native_agent_semantic_effect", ipc::Params::record<SemanticDecision>(), [](NativeRun& run, const Json& r) {
        return decide_semantic(run, text(r, "actionId"), text(r, "action"), flag(r, "effectConfirmed"));
    }));
    commands.add(dedicated("native_agent_clipboard_effect", ipc::Params::record<ClipboardMainDecision>(), [](NativeRun& run, const Json& r) {
        return decide_clipboard(run, text(r, "actionId"), text(r, "phase"), text(r, "nonce"), flag(r, "confirmed"));
    }));
    commands.add(dedicated("native_agent_task_scope_effect", ipc::Params::record<TaskScopeDecision>(), [](NativeRun& run, const Json& r) {
        return decide_task_scope(run, text(r, "actionId"), text(r, "nonce"),
                                     flag(r, "futureChangesAndTransmissionConfirmed"));
    }));
    commands.add(dedicated("native_agent_routine_read_effect", ipc::Params::record<RoutineDecision>(), [](NativeRun& run, const Json& r) {
        return decide_routine_read(run, text(r, "actionId"), text(r, "nonce"), flag(r, "scopeAndTransmissionConfirmed"));
    }));
    commands.add(dedicated("native_agent_window_focus_decide", ipc::Params::record<WindowFocusDecision>(), [](NativeRun& run, const Json& r) {
        auto index = optional_value(r, "index");
        return decide_window_focus(run, text(r, "actionId"), text(r, "phase"), text(r, "nonce"),
                                       index ? std::optional<std::uint64_t>(index->get<std::uint64_t>()) : std::nullopt,
                                       flag(r, "confirmed"));
    }));
    commands.add(dedicated("native_agent_document_open_decide", ipc::Params::record<ExistingRevealDecision>(), [](NativeRun& run, const Json& r) {
        return decide_local_file(run, "open_document_local", text(r, "actionId"), text(r, "phase"), text(r, "nonce"),
                                     optional_value(r, "choice"), flag(r, "confirmed"));
    }));
    commands.add(dedicated("native_agent_existing_reveal_decide", ipc::Params::record<ExistingRevealDecision>(), [](NativeRun& run, const Json& r) {
        return decide_local_file(run, "reveal_existing_local", text(r, "actionId"), text(r, "phase"), text(r, "nonce"),
                                     optional_value(r, "choice"), flag(r, "confirmed"));
    }));
    commands.add(dedicated("native_agent_created_reveal_effect", ipc::Params::record<CreatedRevealDecision>(), [](NativeRun& run, const Json& r) {
        return decide_created_reveal(run, text(r, "actionId"), r.at("index").get<std::uint64_t>(), text(r, "nonce"),
                                         flag(r, "osSelectionConfirmed"));
    }));
    commands.add(dedicated("native_agent_clipboard_write_effect", ipc::Params::record<ClipboardWriteDecision>(), [](NativeRun& run, const Json& r) {
        return decide_clipboard_write(run, text(r, "actionId"), text(r, "nonce"), flag(r, "systemReplacementConfirmed"));
    }));
    commands.add(dedicated("native_agent_selected_text_copy_effect", ipc::Params::record<SelectedTextCopyDecision>(), [](NativeRun& run, const Json& r) {
        return decide_selected_text_copy(run, text(r, "actionId"), text(r, "phase"), text(r, "nonce"),
                                             flag(r, "confirmed"));
    }));

    native_shutdown::set_quit_hook(native_shutdown::Hook::agent, +[]() -> Result<bool> { return request_quit_cancel(); });
});


}  // namespace

}  // namespace native_agent
