#pragma once
// The system-check tool. For now only the part the conversation needs: the
// bounded view of a terminal result (a "system_check" or "command" result)
// that keeps every status and exit member whole and shortens only the
// printed output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_system_check {

inline constexpr std::string_view kTerminalMetadataTooLarge =
    "Model budget cannot preserve terminal status and exit metadata; inspect the retained tool result";

// nullopt: not a terminal result, the caller shortens it its own way.
// Otherwise the compact JSON text of at most `budget` bytes, or the error.
std::optional<Result<std::string>> project_terminal(std::string_view tool, const nlohmann::json& result,
                                                    std::uint64_t budget);

}  // namespace native_system_check
