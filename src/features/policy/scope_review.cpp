// Task-scope and routine-read scopes: the hand-over of the start request from
// the launcher to the worker, the review of the scope's summary, and the only
// decide that can approve it (with the nonce the user saw).

#include "features/policy/api/scope_review.hpp"

#include "features/workspace_files/api/external_read.hpp"
#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::is_text;
using review::member;
using review::str;

namespace {
constexpr std::string_view kTaskNames = "One or two exact new task filenames required";
constexpr std::string_view kTaskRequestUnavailable = "Task request unavailable";
constexpr std::string_view kTaskRequestSet = "Task request already set";
constexpr std::string_view kRoutineCount = "Routine scope requires 1..4 files";
constexpr std::string_view kWholeSnapshots = "Whole snapshots only";
constexpr std::string_view kRoutineRequestUnavailable = "Routine request unavailable";
constexpr std::string_view kRoutineRequestSet = "Routine scope already set";
struct ScopeTexts {
    std::string_view tool;
    std::string_view invalid;
    std::string_view review_unavailable;
    std::string_view approval_unavailable;
    std::string_view none;
    std::string_view exact;
};

constexpr ScopeTexts kTask{"task_file_scope_local",
                           "Invalid task file scope preview",
                           "Task file review unavailable",
                           "Task file approval unavailable",
                           "No task file scope review",
                           "Exact fresh task file scope and transmission approval required"};
constexpr ScopeTexts kRoutine{"routine_read_scope_local",
                              "Invalid routine scope preview",
                              "Routine review unavailable",
                              "Routine approval unavailable",
                              "No routine scope review",
                              "Exact fresh routine scope and transmission approval required"};

Result<bool> review_scope(NativeRun& run, const ScopeTexts& texts, Json summary, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    if (!review::nonempty_string(summary, "nonce") || review::compact_size(summary) > 262'144)
        return base::fail(str(texts.invalid));
    const std::string action_id = TRY(review::post(run, texts.tool, std::move(summary), deadline,
                                                   {texts.review_unavailable, kAnotherApprovalPending}));
    review::Clear clear(run, action_id);
    const Decision decision = TRY(run.wait_for_decision(action_id, deadline));
    return decision == Decision::allow;
}
Status decide_scope(NativeRun& run, const ScopeTexts& texts, std::string_view action_id, std::string_view nonce,
                    bool confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    {
        auto guard = TRY(run.pending.lock_or(str(texts.approval_unavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(texts.none));
        if (!confirmed || !review::fresh(*slot, action_id, texts.tool) ||
            !is_text(member(member(slot->approval, "args"), "nonce"), nonce) || run.cancel_requested.load())
            return base::fail(str(texts.exact));
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}
}  // namespace

bool task_scope_request_set(NativeRun& run) { return run.extension<ScopeRequests>().task_scope_set.load(); }
bool routine_request_set(NativeRun& run) { return run.extension<ScopeRequests>().routine_set.load(); }

Status set_task_scope_request(NativeRun& run, std::vector<std::string> names) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    if (names.empty() || names.size() > 2) return base::fail(str(kTaskNames));
    for (const auto& name : names) {
        if (name.empty() || name.size() > 128) return base::fail(str(kTaskNames));
    }
    auto guard = TRY(run.extension<ScopeRequests>().task_scope.lock_or(str(kTaskRequestUnavailable)));
    if (guard.get()) return base::fail(str(kTaskRequestSet));
    guard.get() = std::move(names);
    run.extension<ScopeRequests>().task_scope_set.store(true);
    return base::ok();
}

Result<std::optional<std::vector<std::string>>> take_task_scope_request(NativeRun& run) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    auto guard = TRY(run.extension<ScopeRequests>().task_scope.lock_or(str(kTaskRequestUnavailable)));
    return std::exchange(guard.get(), std::nullopt);
}

Status set_routine_request(NativeRun& run, std::vector<Json> requests) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    if (requests.empty() || requests.size() > 4) return base::fail(str(kRoutineCount));
    for (const auto& request : requests) {
        TRY(native_external_read::arguments(request));
        if (!request.is_object() || request.size() != 2) return base::fail(str(kWholeSnapshots));
    }
    auto guard = TRY(run.extension<ScopeRequests>().routine.lock_or(str(kRoutineRequestUnavailable)));
    if (guard.get()) return base::fail(str(kRoutineRequestSet));
    guard.get() = std::move(requests);
    run.extension<ScopeRequests>().routine_set.store(true);
    return base::ok();
}

Result<std::optional<std::vector<Json>>> take_routine_request(NativeRun& run) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    auto guard = TRY(run.extension<ScopeRequests>().routine.lock_or(str(kRoutineRequestUnavailable)));
    return std::exchange(guard.get(), std::nullopt);
}

Result<bool> review_task_scope(NativeRun& run, Json summary, MonoTime deadline) {
    return review_scope(run, kTask, std::move(summary), deadline);
}

Result<bool> review_routine_read(NativeRun& run, Json summary, MonoTime deadline) {
    return review_scope(run, kRoutine, std::move(summary), deadline);
}

Status decide_task_scope(NativeRun& run, std::string_view action_id, std::string_view nonce, bool confirmed) {
    return decide_scope(run, kTask, action_id, nonce, confirmed);
}

Status decide_routine_read(NativeRun& run, std::string_view action_id, std::string_view nonce, bool confirmed) {
    return decide_scope(run, kRoutine, action_id, nonce, confirmed);
}

}  // namespace native_agent_core
