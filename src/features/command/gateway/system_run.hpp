#pragma once
// The direct command run's execution steps and its history file
// ("system-runs.json" in the vault's gateway folder, newest run first, at most
// 24 runs).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "features/command/api/command.hpp"
#include "features/shell/api/gateway_system_run.hpp"

namespace types {
struct StoragePaths;
}

namespace gateway::system_run {

struct SystemRunStore {
    std::string updated_at;
    std::vector<types::SystemRunRecord> runs;
};
TAVLINOR_RECORD(SystemRunStore,
    json::field("updatedAt", &Self::updated_at),
    json::field("runs", &Self::runs));

inline constexpr std::size_t kKeptRuns = 24;
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 30;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 600;
inline constexpr const char* kShell = "/bin/zsh";

inline constexpr std::string_view kEmptyCommand = "System run command is empty.";
inline constexpr std::string_view kNonUnicodeKey = "The process environment contains a non-Unicode key.";
inline constexpr std::string_view kNonUnicodeValue = "The process environment contains a non-Unicode value.";
inline constexpr std::string_view kCwdFailed = "Failed to resolve command working directory: ";
inline constexpr std::string_view kInvalidSubmission = "Invalid explicit command submission: ";
inline constexpr std::string_view kNoRecordPrefix = "Approved command did not return a completed execution record: ";
inline constexpr std::string_view kNoRecordSuffix =
    ". Do not automatically retry: spawning or side effects may already have occurred.";
inline constexpr std::string_view kRecordFailedPrefix = "Approved command already ran; recording its history failed: ";
inline constexpr std::string_view kRecordFailedSuffix = ". Do not rerun the command automatically.";
inline constexpr std::string_view kReadFailed = "Failed to read system run store ";
inline constexpr std::string_view kParseFailed = "Failed to parse system run store: ";
inline constexpr std::string_view kSerializeFailed = "Failed to serialize system run store: ";
inline constexpr std::string_view kWriteFailed = "Failed to write system run store ";

// "completed", "failed", "cancelled", "timed_out", "output_limited",
// "cleanup_incomplete".
std::string_view status_word(native_command::CommandStatus status);
// The sentence shown with a finished run, chosen by its status word alone.
std::string_view detail_for(std::string_view status_word);

// The run's time limit in seconds: 30 when none is asked, at least 1, at most 600.
std::uint64_t timeout_for(std::optional<std::uint64_t> requested);

// Runs `command` with the user's login shell and records it. Blocks for the
// whole run.
Result<types::SystemRunRecord> execute_system_run_cancellable(
    const types::StoragePaths& paths, std::string_view command, std::optional<std::string> cwd,
    const std::map<std::string, std::string>& env, std::optional<std::uint64_t> timeout_seconds,
    const native_command::CancelFlag& cancel);
// The same with the history file given directly.
Result<types::SystemRunRecord> execute_system_run_at(
    const std::filesystem::path& store_file, std::string_view command, std::optional<std::string> cwd,
    const std::map<std::string, std::string>& env, std::optional<std::uint64_t> timeout_seconds,
    const native_command::CancelFlag& cancel);

// The store in the file; a file that cannot even be looked at is an empty
// store. A damaged file is left as it is.
Result<SystemRunStore> load_store(const types::StoragePaths& paths);
Result<SystemRunStore> load_store_file(const std::filesystem::path& file);

// Puts `record` first, keeps the newest 24, stamps and rewrites the file
// (atomically, mode 0600: it holds command output).
Status record_run(const std::filesystem::path& file, types::SystemRunRecord record);

// The first `limit` runs, newest first.
Result<std::vector<types::SystemRunRecord>> list_system_runs(const types::StoragePaths& paths,
                                                             std::size_t limit);
Result<std::vector<types::SystemRunRecord>> list_system_runs_file(const std::filesystem::path& file,
                                                                  std::size_t limit);

}  // namespace gateway::system_run
