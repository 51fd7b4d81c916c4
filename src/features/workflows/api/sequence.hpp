#pragma once
// What a reviewed workflow sequence needs of its steps' results.

#include <nlohmann/json.hpp>

namespace native_workflow_sequence {

// True when a tool result reports a failure: "ok", "success" or "edited" is
// false, "recovery_required" is true, "error" is a non-empty text or another
// non-null value; a "command" result whose "status" is not "Completed" or
// whose "exit_code" is not 0; a "process" result still running or whose
// nested "result" fails the same test. Null is no failure.
bool tool_result_failed(const nlohmann::json& result);

}  // namespace native_workflow_sequence
