#pragma once
// What run launch uses of the agent-team store "native-agents-v1.json" in the
// vault: which agent owns a run, recording a run in an agent's chat, and the
// history commands' clean-ups. Members this module does not know are kept as
// they are when it writes the store.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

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

// Loads the store under its lock, applies `update` to it, saves it and
// answers the update's result. A missing store starts as {"agents": [],
// "dismissedAgents": []}; an unreadable one is refused.
using Update = std::function<Result<nlohmann::json>(nlohmann::json& store)>;
Result<nlohmann::json> with(const std::filesystem::path& vault, const Update& update);

// Starts the team queue pump unless it is already running. The pump's pass
// is installed by the queue (set_pump_pass); without one, nothing runs.
using PumpPass = std::function<void(const platform::shell::App&)>;
void set_pump_pass(PumpPass pass);
void pump(const platform::shell::App& app);

}  // namespace native_agents
