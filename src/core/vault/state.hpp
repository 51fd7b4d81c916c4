#pragma once
// The vault's layout, the saved model API key and the runtime-event log: the
// small pieces of private state that every subsystem reaches through here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace support::state {

// ---- Storage layout --------------------------------------------------------

// Builds the layout under `data_dir` (the application data folder) and creates
// the vault (mode 0700 when new) and its eleven standard folders, stopping at
// the first folder that cannot be created. No cache: every call resolves and
// creates afresh, so a folder removed while running comes back.
Result<types::StoragePaths> storage_paths_in(const std::filesystem::path& data_dir);

// The same under platform::app_data_dir().
Result<types::StoragePaths> storage_paths();

inline constexpr std::string_view kLocateDataDirFailed = "Failed to locate app data directory: ";

// ---- Model API-key state ---------------------------------------------------

inline constexpr std::string_view kApiKeyFileName = "openai-api-key.json";

struct OpenAiApiKeyState {
    std::string api_key;
    std::string status = "required";
    std::string detail;
    std::optional<std::string> checked_at;

    bool operator==(const OpenAiApiKeyState&) const = default;
};

// Reads "openai-api-key.json" in `vault` and returns it normalised: the key
// trimmed, the status one of "ready", "error", "required", the detail never
// blank. A missing file is the default state; the file is never written.
Result<OpenAiApiKeyState> load_openai_api_key_state(const std::filesystem::path& vault);

// Stores the trimmed key, status and detail with the current UTC time. The file
// is replaced atomically and is mode 0600 from its creation, so a failed save
// leaves the previous key in place.
Status save_openai_api_key_state(const types::StoragePaths& paths, std::string_view api_key,
                                 std::string_view status, std::string_view detail);

// The saved key when its status is "ready" and it is not blank; no key
// otherwise. A file that cannot be read or parsed is an error.
Result<std::optional<std::string>> resolve_api_key(const types::StoragePaths& paths);

// ---- Runtime events --------------------------------------------------------

inline constexpr std::size_t kRuntimeEventsKept = 24;

// The stored list as it is, any length; a missing file is an empty list.
Result<std::vector<types::RuntimeEvent>> load_runtime_events(const types::StoragePaths& paths);

// Replaces the runtime-events file with `events` (atomically).
Status save_runtime_events(const types::StoragePaths& paths,
                           const std::vector<types::RuntimeEvent>& events);

// Prints "[tavlinor][{createdAt}][{level}][{modelLabel}] {message}" on standard
// error, then appends the event to the file, keeping the newest 24. Appends in
// this process are serialised, so concurrent reporters never lose a notice. A
// file that cannot be read or parsed is set aside once as
// "runtime-events.json.damaged" and a fresh list is started.
Status append_runtime_event(const types::StoragePaths& paths, std::string_view level,
                            std::string_view model_label, std::string_view message);

}  // namespace support::state
