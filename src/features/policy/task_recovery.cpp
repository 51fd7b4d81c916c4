// The run's private task-recovery notes: what a task-file change left behind
// for the user, shown with the provider status.

#include "features/policy/api/task_recovery.hpp"

#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::str;

namespace {
constexpr std::string_view kTaskRecoveryUnavailable = "Task recovery unavailable";
constexpr std::size_t kMaxTaskNotes = 8;
}  // namespace

Result<std::vector<std::string>> get_private_task_recovery(NativeRun& run) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    auto guard = TRY(run.extension<TaskRecovery>().notes.lock_or(str(kTaskRecoveryUnavailable)));
    return guard.get();
}

void add_task_recovery_note(NativeRun& run, std::string_view text) {
    if (run.kind == RunKind::worker || text.empty() || text.size() > 8192) return;
    auto guard = run.extension<TaskRecovery>().notes.lock();
    if (!guard || guard->get().size() >= kMaxTaskNotes) return;
    guard->get().emplace_back(text);
}

}  // namespace native_agent_core
