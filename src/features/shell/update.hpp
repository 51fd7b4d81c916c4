#pragma once
// Self-update: the user-visible update state, the four update commands and the
// relaunch after an install. The state lives in memory only and starts "idle"
// at every launch.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "base/result.hpp"
#include "platform/updater/updater.hpp"

namespace native_update {

inline constexpr const char* kIdleDetail = "No update check has completed yet.";
inline constexpr const char* kUpToDate = "The app is up to date.";
inline constexpr const char* kCheckFirst = "Check for updates first.";
inline constexpr const char* kInstalling = "Installing the update…";
inline constexpr const char* kRestarting = "Restarting Tavlinor…";
inline constexpr const char* kCancelledDownload = "Cancelled the Tavlinor update download.";

struct State {
    std::string status = "idle";
    bool available = false;
    std::string detail = kIdleDetail;
    std::optional<std::string> latest_version;
    std::optional<std::string> checked_at;
    std::optional<std::string> notes;
};

// What the update commands need of the window shell and the runtime. The
// defaults are the real ones; tests replace single members.
struct Host {
    std::function<Result<platform::updater::Updater>()> build_updater;
    std::function<void(std::function<void()>)> spawn;  // runs work off the caller's thread
    std::function<void(int)> request_exit;             // goes through quit coordination
    std::function<void()> restart;
    std::function<Result<std::filesystem::path>()> current_exe;
    std::function<std::string()> now_utc;  // RFC 3339, +00:00
    // Starts the relaunch of the bundle holding `executable` (as it was before
    // the install replaced it) once this process has ended.
    std::function<Status(const std::filesystem::path& executable)> relaunch;
    // Told of every change of the state, in order (nothing is sent to the
    // window on its own initiative; this is for observers in process).
    std::function<void(const State&)> on_change;
};
Host& host();

std::string current_version();

// The update view: the ten keys of the answer of every update command.
nlohmann::json view();
nlohmann::json view_of(const State& state);

// The command bodies after their caller check.
nlohmann::json update_state();
nlohmann::json update_cancel();
Result<nlohmann::json> update_check();
Result<nlohmann::json> update_install();

// Starts the script that waits for this process to end and starts the new
// version of the bundle that holds the executable.
Status relaunch_when_closed();
Status relaunch_after(pid_t pid, const std::filesystem::path& executable);
// The script's text; "$1" is the process id, "$2" the bundle.
extern const char* const kRelaunchScript;

namespace detail {
void reset();  // forget all update state (tests)
}

}  // namespace native_update
