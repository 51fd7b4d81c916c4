#pragma once
// The run's child queue: the registry a worker run lends the child-queue
// tools before its first turn, and its stop at the end of the run.

#include <optional>
#include <string>

#include "features/children/api/child_batch.hpp"
#include "features/worker/model_call.hpp"

namespace native_agent::worker {

inline constexpr std::string_view kChildShutdown =
    "Child shutdown unconfirmed: further runs and normal quit are blocked; inspect ongoing model/API work before "
    "forced exit";

// Creates the run's registry and puts it, with the run's model facts, the
// context check, the inference on the run's shared session and the
// "child_status" announcer, on the run record for the child-queue tools.
native_child_queue::RegistryRef lend_children(const types::StoragePaths& paths, const RunRef& run,
                                              const NativeExecutionOrigin& origin,
                                              const Result<HostPolicyModel>& binding, const SessionRef& session,
                                              const Emitter& emitter);

// Stops and joins the run's children and publishes "child_results" when any
// child was queued; the run's failure text when a child thread may still run.
std::optional<std::string> end_children(native_child_queue::Registry& registry, const Emitter& emitter);

}  // namespace native_agent::worker
