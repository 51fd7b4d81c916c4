#pragma once
// The task-file and routine-read scopes of a run: the start request the
// launcher hands to the worker, the review of the scope's summary, and the only
// decide that can approve it (with the nonce the user saw).

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable.hpp"
#include "core/run/run_record.hpp"

namespace native_agent_core {

// Kept on the run: the requests not yet taken, and whether one was ever set.
struct ScopeRequests {
    base::Poisonable<std::optional<std::vector<std::string>>> task_scope;
    base::Poisonable<std::optional<std::vector<Json>>> routine;
    std::atomic<bool> task_scope_set{false};
    std::atomic<bool> routine_set{false};
};

// Whether a task-file scope or a routine-read scope was ever requested for the
// run (such a run keeps its chat in memory only).
bool task_scope_request_set(NativeRun& run);
bool routine_request_set(NativeRun& run);

Status set_task_scope_request(NativeRun& run, std::vector<std::string> names);
Result<std::optional<std::vector<std::string>>> take_task_scope_request(NativeRun& run);
Result<bool> review_task_scope(NativeRun& run, Json summary, MonoTime deadline);
Status decide_task_scope(NativeRun& run, std::string_view action_id, std::string_view nonce, bool confirmed);

Status set_routine_request(NativeRun& run, std::vector<Json> requests);
Result<std::optional<std::vector<Json>>> take_routine_request(NativeRun& run);
Result<bool> review_routine_read(NativeRun& run, Json summary, MonoTime deadline);
Status decide_routine_read(NativeRun& run, std::string_view action_id, std::string_view nonce, bool confirmed);

}  // namespace native_agent_core
