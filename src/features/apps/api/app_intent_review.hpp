#pragma once
// The app-intent review of a run: new-process launch (true) or focus of the
// existing app (false), chosen by the user before the system picker opens.

#include <optional>
#include <string_view>

#include "core/run/run_record.hpp"

namespace native_agent_core {

Result<std::optional<bool>> review_app_intent(NativeRun& run, MonoTime deadline);
Status decide_app_intent(NativeRun& run, std::string_view action_id, bool launch_new, bool scope_confirmed);

}  // namespace native_agent_core
