#pragma once
// The chat history commands' bodies, after the main-page check: the listing
// (which the history export calls with its own window), forgetting a chat's
// last message, and deleting the whole history.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_agent {

// The history object, every run with "snapshotToken" and, in an agent-team
// chat, "agentId"; the live run is shown running.
Result<nlohmann::json> history_listing(const types::StoragePaths& paths);
// {"previousRunId": string or null}.
Result<nlohmann::json> forget_last_message(std::string_view run_id);
// {"removedCount": runs whose event files were deleted + introductions removed}.
Result<nlohmann::json> delete_all_history();

}  // namespace native_agent
