#pragma once
// Whether a tool result reports a failure. The answer checks label every tool
// call with it; the run's UI follow-up ignores failed results.

#include <nlohmann/json.hpp>

namespace native_agent_core {

bool tool_failed(const nlohmann::json& result);

}  // namespace native_agent_core
