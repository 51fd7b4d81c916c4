#pragma once
// Rules for the fresh text a skill run asks the local user for, and the
// private recovery receipt of a text insertion. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_skill_input {

// The user's answer {"kind": "fresh_input", "text": ...}: the text, or why not.
Result<std::string> text(const nlohmann::json& answer);

// {"automaticRestore", "backupPath", "localOnly", "state", "stepIndex"}.
Result<nlohmann::json> receipt(std::uint64_t step_index, std::string_view backup_path, std::string_view state);

}  // namespace native_skill_input
