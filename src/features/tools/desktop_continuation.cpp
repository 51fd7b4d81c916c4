// The fresh local observation an opted-in desktop sequence needs before it
// goes on after an accepted desktop request, and the one-time proof it leaves.

#include "features/tools/api/desktop_continuation.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include "core/quit/shutdown.hpp"
#include "features/desktop_controls/api/desktop_review.hpp"
#include "features/desktop_pointer/api/pointer_review.hpp"
#include "features/local_runtime/api/sorbel.hpp"

namespace native_agent {

namespace gp = native_global_policy;

namespace {

constexpr std::chrono::seconds kObservationWindow{90};
constexpr std::chrono::seconds kProofWindow{10};
constexpr std::chrono::seconds kStoreBoundary{1};
constexpr std::uint64_t kMaxSide = 8192;
constexpr std::size_t kMaxObservationBytes = 36'700'160;  // 35 MiB
constexpr std::string_view kPngPrefix = "data:image/png;base64,";
constexpr std::string_view kDeleteNotice =
    "Earlier selected-text request may have taken effect. Current-state continuation denied, cancelled, failed or "
    "expired. Private backup path retained; no retry or further inference.";

constexpr std::array<std::string_view, 9> kActions = {
    "close_tab",          "select_app",           "window_focus",          "clipboard_write",        "copy_selected_text",
    "reveal_created_file", "reveal_existing_file", "delete_text_selection", "open_existing_document"};

bool may_continue(std::string_view action) {
    return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

Status fail(std::string_view text) { return base::fail(std::string(text)); }

// `verify_semantic_run_owner`: the run's desktop-sequence record.
Result<gp::NativeMainActor*> sequence_owner(const ContinuationContext& ctx) {
    if (!ctx.owner_check) return base::fail(not_available(ctx.action));
    gp::NativeMainActor* actor =
        TRY(ctx.owner_check(OwnerCheck::semantic, ctx.workflow_guard, ctx.continuation_marker));
    if (!actor) return base::fail(not_available(ctx.action));
    return actor;
}

bool observation_consent(const ContinuationContext& ctx) {
    return ctx.origin->direct_main_actor() != nullptr && ctx.origin->observation_model_consent();
}

void notice(const ContinuationContext& ctx, std::string_view text) {
    Json event = ctx.run->event("context_notice", Json{{"text", std::string(text)}});
    if (ctx.emit_event) ctx.emit_event(std::move(event));
}

// The vision backend is prepared on its own thread, bounded by the step
// deadline: a preparation still running then cancels the whole run.
Status prepare_runtime(ContinuationContext& ctx) {
    TRY(native_agent_core::check_execute_boundary(*ctx.run, ctx.step_deadline));
    TRY(ctx.call_grant.verify_execution(ctx.run_id));
    if (ctx.model->verify) TRY(ctx.model->verify(ctx.storage_root));
    if (!ctx.prepare_observation_runtime) return base::ok();
    auto done = std::make_shared<std::promise<Status>>();
    auto future = done->get_future();
    std::thread worker([prepare = ctx.prepare_observation_runtime, cancel = ctx.cancel,
                        deadline = ctx.step_deadline, done] { done->set_value(prepare(cancel, deadline)); });
    if (future.wait_until(ctx.step_deadline) != std::future_status::ready) {
        ctx.run->request_cancel();
        if (ctx.cancel) ctx.cancel->store(true);
        worker.join();  // the preparation watches the cancel flag
        return fail(kRuntimeDeadline);
    }
    worker.join();
    return future.get();
}

bool side_in_range(const Json& v) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        return n >= 1 && n <= kMaxSide;
    }
    auto n = v.get<std::int64_t>();
    return n >= 1 && n <= static_cast<std::int64_t>(kMaxSide);
}

bool valid_observation(const Json& o) {
    if (!o.is_object()) return false;
    auto local = o.find("localOnly");
    if (local == o.end() || !local->is_boolean() || !local->get<bool>()) return false;
    auto url = o.find("dataUrl");
    if (url == o.end() || !url->is_string()) return false;
    const auto& text = url->get_ref<const std::string&>();
    if (text.size() < kPngPrefix.size() || !text.starts_with(kPngPrefix)) return false;
    auto width = o.find("width");
    auto height = o.find("height");
    if (width == o.end() || height == o.end() || !side_in_range(*width) || !side_in_range(*height)) return false;
    auto identity = o.find("identity");
    if (identity == o.end() || identity->is_null()) return false;
    return o.dump().size() <= kMaxObservationBytes;
}

Status check_and_recheck(const ContinuationContext& ctx, MonoTime deadline) {
    TRY(native_desktop_continuation::check(ctx.cancel, deadline));
    return run_worker::continuation_recheck(ctx);
}

Status store_proof(const ContinuationContext& ctx, std::string_view action, MonoTime proof_deadline) {
    auto& run = *ctx.run;
    if (run.id != ctx.run_id || base::mono_now() >= proof_deadline) return fail(kProofExpired);
    if (run.kind == native_agent_core::RunKind::worker) return fail(native_agent_core::kOtherSurface);
    TRY(native_agent_core::check_execute_boundary(run, base::mono_now() + kStoreBoundary));
    auto guard = TRY(run.extension<native_agent_core::DesktopContinuation>().next.lock_or(kProofUnavailable));
    if (guard.get()) return fail(kProofExists);
    if (!may_continue(action) || base::mono_now() >= proof_deadline) return fail(kInvalidAuthority);
    guard.get() = std::make_pair(std::string(action), proof_deadline);
    return base::ok();
}

}  // namespace

namespace native_desktop_continuation {

Status check(const CancelFlag& cancel, MonoTime deadline) {
    if ((cancel && cancel->load()) || native_shutdown::admission_blocked() || base::mono_now() >= deadline)
        return fail(kObservationStopped);
    return base::ok();
}

}  // namespace native_desktop_continuation

namespace run_worker {

ContinuationContext continuation_context(const ExecuteContext& ctx, const gp::NativePolicyGrant& grant,
                                         std::string_view run_id, const CancelFlag& cancel, MonoTime deadline) {
    ContinuationContext out;
    out.run_id = std::string(run_id);
    out.emit_event = ctx.emit_event;
    out.run = ctx.run;
    out.origin = ctx.origin;
    out.model = ctx.model;
    out.storage_root = ctx.storage_root;
    out.cancel = cancel;
    out.step_deadline = deadline;
    out.call_grant = grant;
    out.workflow_guard = static_cast<bool>(ctx.verify_launch_guard);
    out.continuation_marker = ctx.continuation_marker;
    out.policy = ctx.policy;
    out.request_images = ctx.request_images;
    out.owner_check = ctx.owner_check;
    out.delegation_binding = ctx.delegation_binding;
    out.observe_screen = ctx.observe_screen;
    out.prepare_observation_runtime = ctx.prepare_observation_runtime;
    return out;
}

Result<Json> continue_after_accept(ContinuationContext& ctx, const SequencePair& pair, std::string_view action,
                                   std::string_view accepted_key, Json result) {
    const auto accepted = result.is_object() ? result.find(accepted_key) : result.end();
    if (!result.is_object() || accepted == result.end() || !accepted->is_boolean() || !accepted->get<bool>() ||
        !pair)
        return result;
    ctx.action = std::string(action);
    gp::NativeMainActor* sequence = TRY(sequence_owner(ctx));
    auto stopped = desktop_continuation(ctx, action, Json{{"accepted", true}}, *sequence, pair->second);
    if (stopped) {
        result["noFurtherActions"] = false;
        result["freshObservationReviewed"] = true;
    } else {
        // The reason stays local: the model learns only that the sequence stopped.
        result["priorRequestAccepted"] = true;
        result[std::string(accepted_key)] = false;
        result["continuationStopped"] = true;
        result["notice"] = std::string(kStoppedNotice);
    }
    return result;
}

Status desktop_continuation(ContinuationContext& ctx, std::string_view action, const Json& prior,
                            gp::NativeMainActor& sequence, std::optional<gp::NativePolicyGrant> extra_grant) {
    ctx.action = std::string(action);
    ctx.extra_grant = std::move(extra_grant);
    const auto accepted = prior.is_object() ? prior.find("accepted") : prior.end();
    if (accepted == prior.end() || !accepted->is_boolean() || !accepted->get<bool>()) return base::ok();  // 1
    if (ctx.extra_grant) TRY(ctx.extra_grant->verify_execution(ctx.run_id));                             // 2
    if (sequence.desktop_sequence_opted_in()) {                                                         // 3
        notice(ctx, kContinuationNotice);
        if (observation_consent(ctx)) {
            if (!ctx.model) return base::fail(ctx.model.error());
            if (!ctx.delegation_binding) return base::fail(not_available(action));
            TRY(ctx.delegation_binding(ctx.model->model_id));
            notice(ctx, kBackendNotice);
            TRY(prepare_runtime(ctx));
        }
    }
    TRY(sequence.ledger()->verify_owner(ctx.run_id));                                                   // 4
    if (!sequence.desktop_sequence_opted_in()) return base::ok();                                       // 5
    if (!may_continue(action)) return fail(kUnsupportedAction);                                         // 6
    const MonoTime deadline = std::min(base::mono_now() + kObservationWindow, ctx.step_deadline);       // 7
    if (ctx.run->cancel_requested.load() || native_shutdown::admission_blocked() ||                     // 8
        base::mono_now() >= deadline)
        return fail(kObservationStopped);
    TRY(continuation_recheck(ctx));                                                                     // 9
    Json read{{"semanticAction", "read_continuation"},                                                  // 10
              {"localOnly", true},
              {"afterAction", std::string(action)},
              {"warning", std::string(kReadWarning)}};
    if (!TRY(review_observation(ctx, std::move(read), deadline))) return fail(kScreenReadDenied);
    TRY(check_and_recheck(ctx, deadline));                                                              // 11
    if (!ctx.observe_screen) return fail(kSnapshotUnavailable);
    Json observation = TRY(ctx.observe_screen(ctx.cancel, deadline));
    TRY(check_and_recheck(ctx, deadline));                                                              // 12
    if (!valid_observation(observation)) return fail(kInvalidObservation);                              // 13
    observation["semanticAction"] = "observe_continuation";                                             // 14
    observation["afterAction"] = std::string(action);
    observation["warning"] = std::string(kObserveWarning);
    if (!TRY(review_observation(ctx, std::move(observation), deadline))) return fail(kObservationNotConfirmed);
    TRY(check_and_recheck(ctx, deadline));                                                              // 15
    TRY(sequence.ledger()->verify_owner(ctx.run_id));
    const MonoTime proof_deadline = std::min(base::mono_now() + kProofWindow, deadline);                // 16
    return store_proof(ctx, action, proof_deadline);                                                    // 17
}

Status continuation_recheck(const ContinuationContext& ctx) {
    TRY(sequence_owner(ctx));
    if (ctx.extra_grant) TRY(ctx.extra_grant->verify_execution(ctx.run_id));
    if (!ctx.model) return base::fail(ctx.model.error());
    if (ctx.model->verify) TRY(ctx.model->verify(ctx.storage_root));
    if (ctx.action == "close_tab") {
        if (!ctx.policy) return base::fail(ctx.policy.error());
        auto browser = TRY((*ctx.policy)->for_tool(ctx.run_id, "browser"));
        TRY(browser.verify_execution(ctx.run_id));
    }
    return ctx.call_grant.verify_execution(ctx.run_id);
}

Result<bool> review_observation(ContinuationContext& ctx, Json request, MonoTime deadline) {
    const bool observe = request.is_object() && request.value("semanticAction", "") == "observe_continuation";
    Json observation = observe ? request : Json();
    const bool approved = TRY(native_agent_core::review_semantic_action(*ctx.run, std::move(request), deadline));
    if (!approved || !observe || !observation_consent(ctx)) return approved;
    if (!ctx.model) return base::fail(ctx.model.error());
    // A local model would go through the selected local backend, and the NPU reads no images.
    if (ctx.model->local && TRY(native_sorbel::backend::selected())) return base::fail(std::string(kNpuTextOnly));
    if (!ctx.delegation_binding) return base::fail(not_available(ctx.action));
    const std::string binding = TRY(ctx.delegation_binding(ctx.model->model_id));
    native_continuation_model::RunGate gate = [&ctx] { return continuation_recheck(ctx); };
    auto pending = TRY(native_continuation_model::Pending::prepare(ctx.run_id, ctx.model->model_id, binding,
                                                                   ctx.model->local, observation, ctx.request_images,
                                                                   deadline, gate, *ctx.run));
    if (!pending) return approved;  // the user kept the observation local
    auto guard = TRY(ctx.run->extension<PendingObservation>().slot.lock_or(kObservationStateUnavailable));
    if (guard.get()) return base::fail(std::string(kObservationPending));
    guard.get() = std::move(*pending);
    return approved;
}

Result<Json> desktop_action_continuation(ContinuationContext& ctx, std::string_view action, Json result) {
    if (action != "close_tab" && action != "select_app" && action != "delete_text_selection") return result;
    ctx.action = std::string(action);
    gp::NativeMainActor* sequence = TRY(sequence_owner(ctx));
    auto stopped = desktop_continuation(ctx, action, result, *sequence, std::nullopt);
    if (stopped) return result;
    if (action != "delete_text_selection") return base::fail(stopped.error());
    const auto accepted = result.is_object() ? result.find("accepted") : result.end();
    const bool prior = accepted != result.end() && accepted->is_boolean() && accepted->get<bool>();
    if (!result.is_object()) result = Json::object();
    result["priorRequestAccepted"] = prior;
    result["accepted"] = false;
    result["continuationStopped"] = true;
    result["notice"] = std::string(kDeleteNotice);
    return result;
}

}  // namespace run_worker

}  // namespace native_agent
