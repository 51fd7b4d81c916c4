#pragma once
// Reading the run history back (see agent_history.hpp for the writing side):
// the projection of each run's records into one summary per run, forgetting
// one run, and the continuation that turns a chat's earlier runs into the
// prior-conversation messages of a new run.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_agent_history {

inline constexpr const char* kInvalidRun = "Invalid run";
inline constexpr const char* kCannotCreateFolder = "Cannot create native history directory.";
inline constexpr const char* kCannotRead = "Cannot read the history.";
inline constexpr const char* kCannotRemove = "Cannot remove the old message.";
inline constexpr const char* kMissingPrior =
    "Prior conversation is missing or outside retained history; start a new conversation.";

// The history object {"runs": [...], "warnings": [...]}; a run whose records
// still say running is "interrupted" unless it is `active_run_id`.
Result<nlohmann::json> read(const std::filesystem::path& vault, const std::optional<std::string>& active_run_id);
// Deletes every event file of the run.
Status forget(const std::filesystem::path& vault, std::string_view run_id);
// The prior conversation of `previous_run_id` as alternating user and
// assistant messages (empty without a previous run), within `budget` bytes.
Result<std::vector<nlohmann::json>> continuation(const std::filesystem::path& vault,
                                                 const std::optional<std::string>& previous_run_id,
                                                 const std::optional<std::string>& secret, std::size_t budget);

// The history object of `read` with every run's "userText" and
// "assistantText" scrubbed of `secret` and credential-like text: the source
// a named session's explicit context is selected from.
Result<nlohmann::json> named_epoch_source(const std::filesystem::path& vault, const std::optional<std::string>& secret);

}  // namespace native_agent_history
