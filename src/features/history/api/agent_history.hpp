#pragma once
// The run history: each run's start record and the run events worth keeping,
// one JSON line each, under the vault's "native-history" folder, with the
// saved API key and credential-like text scrubbed out of what is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_agent_history {

inline constexpr std::string_view kFolder = "native-history";
inline constexpr std::string_view kMissingIds = "History event lacks its run id or sequence";

// The text with `key` and bearer/sk- credentials replaced by "[redacted]".
std::string scrub(std::string_view text, const std::optional<std::string>& key);
// One record of run `run_id` ("sequence" set when given); nothing or the failure.
Status append(const types::StoragePaths& paths, std::string_view run_id, std::optional<std::uint64_t> sequence,
              nlohmann::json event);
// One completed run event (it must carry "runId" and "sequence"); the streamed
// kinds are not kept.
Status record(const std::filesystem::path& vault, const nlohmann::json& event, const std::optional<std::string>& key);
// The file of one run.
std::filesystem::path file_of(const std::filesystem::path& vault, std::string_view run_id);

}  // namespace native_agent_history
