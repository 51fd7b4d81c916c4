#include "features/team/api/team_prompt.hpp"

namespace native_agents {

Result<std::string> agent_prompt(const std::filesystem::path&, std::string_view, std::string_view) {
    return base::fail(std::string(kUnknownAgentRole));
}

std::optional<std::string> lead_prompt(const std::filesystem::path&, std::string_view) { return std::nullopt; }

std::optional<std::string> host_summon(const std::filesystem::path&, std::string_view) { return std::nullopt; }

std::optional<std::string> introduction_context(const std::filesystem::path&, std::string_view) {
    return std::nullopt;
}

}  // namespace native_agents
