#pragma once
// What run launch uses of the agent-team store "native-agents-v1.json" in the
// vault: which agent owns a run, recording a run in an agent's chat, and the
// history commands' clean-ups. Members this module does not know are kept as
// they are when it writes the store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace native_agents {

inline constexpr const char* kStoreFile = "native-agents-v1.json";
inline constexpr const char* kTeamUnavailable = "Team state unavailable";

// True when the store lists an agent with this id; an unreadable store is empty.
bool exists(const std::filesystem::path& vault, std::string_view agent_id);
// The first agent ("agents", then "dismissedAgents") whose runs hold the id.
std::optional<std::string> run_owner(const std::filesystem::path& vault, std::string_view run_id);
// Adds the run to the agent's chat, under the store's lock.
Status record_run(const std::filesystem::path& vault, std::string_view agent_id, std::string_view run_id);
// Every (run id, agent id) pair, in list order.
std::vector<std::pair<std::string, std::string>> agents_with_history(const std::filesystem::path& vault);
// Removes the run id from every agent; failures leave the store as it was, silently.
void forget_run(const std::filesystem::path& vault, std::string_view run_id);
// Removes every introduction; answers how many held a text.
Result<std::size_t> clear_introductions(const std::filesystem::path& vault);
// The newest run of the agent's chat.
std::optional<std::string> last_run(const std::filesystem::path& vault, std::string_view agent_id);

}  // namespace native_agents
