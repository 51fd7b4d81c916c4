#pragma once
// The one fixed, ordered list of tool names that the agent may call. Every
// reader of tool names (directive reader, work plan, driver, guardrails,
// schema registry, the canonical tool line of the system prompt) uses this
// list; none keeps a copy of its own. The order is part of the contract: the
// system prompt lists the names in this order.

#include <array>
#include <cstddef>
#include <string_view>

namespace native_agent_core {

inline constexpr std::size_t kToolNameCount = 120;

extern const std::array<std::string_view, kToolNameCount> kToolNames;

// Exact byte comparison against the table: no trimming, no case folding.
bool is_supported_tool_name(std::string_view name);

}  // namespace native_agent_core
