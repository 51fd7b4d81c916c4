#pragma once
// The settings window's view of a local model installation (its status and
// a cancel request), and stopping the application's local inference server
// when the user switches back ends.

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/state/managed_state.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_model_install {

inline constexpr const char* kCancelRequested = "Cancellation requested; waiting for the current installer step to stop.";
inline constexpr const char* kNoInstall = "No local installation is running.";
inline constexpr const char* kStatusUnavailable = "Local model install status unavailable";

// {"inProgress", "phase", "detail", "progressPercent", "phaseProgressPercent", "error"}.
Result<nlohmann::json> native_model_install_status(types::LocalRuntimeState& state);
// Asks a running installation to stop at its next step.
Result<nlohmann::json> native_model_install_cancel(types::LocalRuntimeState& state);

}  // namespace native_model_install

namespace native_windows_vulkan {
// Set while the exit of a previous Vulkan runtime process is unconfirmed;
// read without a lock. Nothing on this build starts such a process.
extern std::atomic<bool> EXIT_UNCERTAIN;
}  // namespace native_windows_vulkan

namespace support::local_model {

// The state files an earlier server left in the runtime folder.
inline constexpr const char* kPidFile = "llama-server.pid";
inline constexpr const char* kPortFile = "llama-server.port";

// Stops the local inference server the application owns and clears the
// runtime state and the state files. `strict` (the back-end switch only):
// with no server of ours recorded, a state file left in the runtime folder
// means an earlier server's exit is unconfirmed; the stop then raises
// native_windows_vulkan::EXIT_UNCERTAIN and refuses, signalling nothing.
// "Failed to lock local runtime state." when the state's lock is broken.
Status stop_local_runtime_process_impl(const types::StoragePaths& paths, types::LocalRuntimeState& state,
                                       bool strict);
// Deletes "llama-server.port", then "llama-server.pid"; errors are ignored.
void clear_local_runtime_state_files(const std::filesystem::path& runtime_dir);

}  // namespace support::local_model
