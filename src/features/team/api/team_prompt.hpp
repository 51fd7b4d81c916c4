#pragma once
// What an agent run's prompt and opening note take from the team: an agent's
// own section, the lead section, the agent a message summons and an agent's
// displayed opening message. The team's prompts are not built yet: every
// call answers "none" (no section, no summon, no opening message).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace native_agents {

inline constexpr std::string_view kUnknownAgentRole = "Unknown agent role.";

// The agent's section of the system prompt (begins with a line break and
// "TEAM AGENT: You are "), or a failure.
Result<std::string> agent_prompt(const std::filesystem::path& vault, std::string_view agent_id,
                                 std::string_view message);
// The lead section (begins with a line break), or nothing.
std::optional<std::string> lead_prompt(const std::filesystem::path& vault, std::string_view message);
// The name of the team agent the message calls in, or nothing.
std::optional<std::string> host_summon(const std::filesystem::path& vault, std::string_view message);
// "This agent's already displayed opening message, ..." and the message, or nothing.
std::optional<std::string> introduction_context(const std::filesystem::path& vault, std::string_view agent_id);

}  // namespace native_agents
