#pragma once
// The run history: each run's start record and the run events worth keeping,
// one JSON file per event under the vault's "native-agent-history-v1" folder,
// named "{run id}-{sequence, 20 digits}-{fresh UUID}.json" (so the first 36
// characters of every event file name are its run id), with the saved API
// key and credential-like text scrubbed out of what is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_agent_history {

inline constexpr std::string_view kFolder = "native-agent-history-v1";
// The archive of hidden chats, beside the history folder.
inline constexpr std::string_view kHiddenFolder = "native-history-hidden-v1";
inline constexpr std::string_view kMissingIds = "History event lacks its run id or sequence";

// The text with `key` and bearer/sk- credentials replaced by "[redacted]".
std::string scrub(std::string_view text, const std::optional<std::string>& key);
// One record of run `run_id` ("sequence" set when given; the file is numbered
// 0 without one); nothing or the failure.
Status append(const types::StoragePaths& paths, std::string_view run_id, std::optional<std::uint64_t> sequence,
              nlohmann::json event);
// One completed run event (it must carry "runId" and "sequence"); the streamed
// kinds are not kept.
Status record(const std::filesystem::path& vault, const nlohmann::json& event, const std::optional<std::string>& key);
// The event files of one run, in sequence order.
std::vector<std::filesystem::path> files_of(const std::filesystem::path& vault, std::string_view run_id);
// The run id an event file name belongs to: its first 36 characters, when
// they are a run id followed by "-".
std::optional<std::string_view> run_id_of(std::string_view file_name);

}  // namespace native_agent_history
