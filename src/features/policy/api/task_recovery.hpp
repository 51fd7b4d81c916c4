#pragma once
// The run's private task-recovery notes (at most eight), shown with the
// provider status.

#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable.hpp"
#include "core/run/run_record.hpp"

namespace native_agent_core {

struct TaskRecovery {
    base::Poisonable<std::vector<std::string>> notes;
};

Result<std::vector<std::string>> get_private_task_recovery(NativeRun& run);
// Appends a task-recovery note; dropped silently when it does not fit.
void add_task_recovery_note(NativeRun& run, std::string_view text);

}  // namespace native_agent_core
