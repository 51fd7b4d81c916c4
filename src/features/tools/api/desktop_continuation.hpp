#pragma once
// After an accepted desktop request in an opted-in desktop sequence, the
// agent may go on only once the user approved one fresh local observation of
// the current screen, saw it and confirmed it. Acceptance by the operating
// system is never taken as proof that the action completed. A confirmed
// observation leaves a one-time proof on the run that the next desktop step
// consumes; nothing is clicked, focused, saved or retried automatically.
//
//   auto ctx = run_worker::continuation_context(execute_ctx, call.grant, run_id, cancel, deadline);
//   result = TRY(run_worker::continue_after_accept(ctx, call.continuation, "clipboard_write",
//                                                  "clipboardWriteAccepted", std::move(result)));

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/poisonable.hpp"
#include "features/providers/api/continuation_model.hpp"
#include "features/tools/api/routers.hpp"

namespace native_agent {

inline constexpr std::string_view kContinuationNotice =
    "Prior native desktop request accepted, not verified completed. Fresh local current-state review is required "
    "before continuing; stopping does not undo prior effects.";
inline constexpr std::string_view kBackendNotice =
    "Preparing the selected installed vision backend without inference or sending data. A new screen will be read "
    "and reviewed afterward; no automatic transmission.";
inline constexpr std::string_view kReadWarning =
    "Previous request acceptance is NOT completion or proof of focus. To continue this explicitly opted-in sequence, "
    "separately approve one fresh local primary-display/current-window observation. Other app private content may "
    "be visible. Return to the intended current target within 3 seconds after this approval. No automatic focus, "
    "click, model transmission, file save or retry.";
inline constexpr std::string_view kObserveWarning =
    "Fresh observed current window/display, not proof that the earlier request completed. Inspect actual pixels and "
    "resolve any dialogs manually. Continue only if the next separately approved step is wanted. No pixels/labels go "
    "to model. This snapshot grants no click/target permission; every next action prepares its current target again.";
inline constexpr std::string_view kStoppedNotice =
    "Previous local effect may remain. Fresh observation/continuation denied, cancelled, failed or expired; no retry "
    "or later inference.";
inline constexpr std::string_view kObservationStopped = "Observation stopped; previous effects remain, no retry";
inline constexpr std::string_view kUnsupportedAction = "Unsupported continuation action";
inline constexpr std::string_view kScreenReadDenied = "Continuation screen read denied; previous effects remain, stopped";
inline constexpr std::string_view kObservationNotConfirmed =
    "Continuation observation not confirmed; previous effects remain, stopped";
inline constexpr std::string_view kInvalidObservation = "Invalid current host observation; stopped";
inline constexpr std::string_view kProofExpired = "Fresh continuation observation expired or belongs to another run";
inline constexpr std::string_view kProofUnavailable = "Continuation unavailable";
inline constexpr std::string_view kProofExists = "Unconsumed continuation proof already exists";
inline constexpr std::string_view kInvalidAuthority = "Invalid observation authority";
inline constexpr std::string_view kRuntimeDeadline = "Observation runtime preparation deadline; no data sent";
inline constexpr std::string_view kNpuTextOnly = "Selected NPU is text-only; no observation sent or fallback";
inline constexpr std::string_view kObservationStateUnavailable = "Observation state unavailable";
inline constexpr std::string_view kObservationPending = "An approved observation is already pending";
// No screen reader on this build.
inline constexpr std::string_view kSnapshotUnavailable = "Current snapshot unavailable";

// The run's slot for an approved observation waiting for the model call.
struct PendingObservation {
    base::Poisonable<std::optional<native_continuation_model::Pending>> slot;
};

// What the continuation reads of the run and the call, built per call.
struct ContinuationContext {
    std::string run_id;
    std::function<void(Json event)> emit_event;
    native_agent_core::RunRef run;
    std::shared_ptr<const ExecutionOrigin> origin;
    Result<HostModel> model = base::fail("Native model binding missing");
    std::filesystem::path storage_root;
    CancelFlag cancel;
    MonoTime step_deadline{};
    native_global_policy::NativePolicyGrant call_grant;
    bool workflow_guard = false;
    bool continuation_marker = false;
    Result<std::shared_ptr<const native_global_policy::NativeRunPolicy>> policy =
        base::fail("Native run policy missing");
    std::optional<native_agent_image::ImageInput> request_images;
    OwnerCheckFn owner_check;
    std::function<Result<std::string>(std::string_view model_id)> delegation_binding;
    ObserveScreenFn observe_screen;
    PrepareObservationRuntimeFn prepare_observation_runtime;
    // Set for one continuation.
    std::string action;
    std::optional<native_global_policy::NativePolicyGrant> extra_grant;
};

using SequencePair =
    std::optional<std::pair<native_global_policy::desktop_sequence::Attempt, native_global_policy::NativePolicyGrant>>;

namespace run_worker {

ContinuationContext continuation_context(const ExecuteContext& ctx, const native_global_policy::NativePolicyGrant& grant,
                                         std::string_view run_id, const CancelFlag& cancel, MonoTime deadline);

// Runs the continuation when the result's accepted key is true and the call
// carried a sequence pair; a stopped continuation is written into the result.
Result<Json> continue_after_accept(ContinuationContext& ctx, const SequencePair& pair, std::string_view action,
                                   std::string_view accepted_key, Json result);

// Success: the caller may go on (no continuation was needed, or the proof is stored).
Status desktop_continuation(ContinuationContext& ctx, std::string_view action, const Json& prior,
                            native_global_policy::NativeMainActor& sequence,
                            std::optional<native_global_policy::NativePolicyGrant> extra_grant);

Status continuation_recheck(const ContinuationContext& ctx);

Result<bool> review_observation(ContinuationContext& ctx, Json request, MonoTime deadline);

// The continuation of the desktop_action kinds close_tab, select_app and
// delete_text_selection after the module's accepted result.
Result<Json> desktop_action_continuation(ContinuationContext& ctx, std::string_view action, Json result);

}  // namespace run_worker

namespace native_desktop_continuation {
// Stops when the run is cancelled, a quit is pending, a child exit is uncertain or the deadline passed.
Status check(const CancelFlag& cancel, MonoTime deadline);
}  // namespace native_desktop_continuation

}  // namespace native_agent
