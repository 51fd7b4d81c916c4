#pragma once
// The lane table: runs on helper-Mac lanes, recorded per helper so that they
// can be cancelled when the helper goes away.

#include <string>
#include <string_view>

#include "core/run/run_record.hpp"

namespace native_cluster {

// Records the run under the helper (finished runs are dropped first). Never fails.
void track_lane_run(std::string_view helper, const native_agent_core::RunRef& run);
// Cancels every unfinished run recorded under the helper.
void cancel_helper_runs(std::string_view helper);

}  // namespace native_cluster
