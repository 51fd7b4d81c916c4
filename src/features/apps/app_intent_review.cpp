// The app-intent review: the user chooses a new-process launch or the focus of
// the exact existing app before the system picker opens.

#include "features/apps/api/app_intent_review.hpp"

#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::member;
using review::str;

namespace {
constexpr std::string_view kAppIntentDisappeared = "App intent disappeared";
constexpr std::string_view kAppIntentChanged = "App intent changed";
constexpr std::string_view kAppIntentMissing = "Exact app intent missing";
constexpr std::string_view kNoAppIntent = "No private app intent";
constexpr std::string_view kExactAppIntent = "Exact fresh local app intent required";
constexpr std::string_view kAppIntentWarning =
    "Choose new-process launch or exact existing-app focus, then the native OS picker. Selection is not execution "
    "approval. App may restore documents or use accounts/network; new process may duplicate instances. No arbitrary "
    "arguments, retry or model-supplied path.";
}  // namespace

Result<std::optional<bool>> review_app_intent(NativeRun& run, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    Json args = Json::object();
    args["localOnly"] = true;
    args["appIntentOnly"] = true;
    args["warning"] = kAppIntentWarning;
    const std::string action_id = TRY(review::post(run, "selected_app_intent_local", std::move(args), deadline,
                                                   {kApprovalUnavailable, kAnotherApprovalPending}));
    review::Clear clear(run, action_id);
    auto approval = TRY(
        review::wait_own(run, action_id, deadline, {kApprovalUnavailable, kAppIntentDisappeared, kAppIntentChanged}));
    if (!approval) return std::optional<bool>{};
    const Json& launch_new = member(*approval, "launchNew");
    if (!launch_new.is_boolean()) return base::fail(str(kAppIntentMissing));
    return std::optional<bool>(launch_new.get<bool>());
}

Status decide_app_intent(NativeRun& run, std::string_view action_id, bool launch_new, bool scope_confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kApprovalUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoAppIntent));
        if (!scope_confirmed || !review::fresh(*slot, action_id, "selected_app_intent_local"))
            return base::fail(str(kExactAppIntent));
        slot->approval["launchNew"] = launch_new;
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

}  // namespace native_agent_core
