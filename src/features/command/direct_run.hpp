#pragma once
// The direct command run's front half: its four IPC commands, the registry of
// the one command in flight, the guard that keeps it registered while it runs,
// and the quit hook that stops it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "features/command/api/command.hpp"
#include "features/shell/api/gateway_system_run.hpp"

namespace platform::shell {
struct WebviewWindow;
}

namespace native_direct_run {

inline constexpr std::string_view kRegistryUnavailable = "Direct command registry unavailable";
inline constexpr std::string_view kExitWaiting = "App exit is waiting for native cleanup";
inline constexpr std::string_view kAlreadyRunning =
    "A direct command is already running. Do not resubmit after reloading.";
inline constexpr std::string_view kWorkerStopped =
    "Direct command worker stopped; execution may have occurred. Do not automatically retry.";
inline constexpr std::string_view kCannotReadResults = "Cannot read saved direct command results";
inline constexpr std::string_view kNoLongerActive = "This direct command is no longer active.";
inline constexpr std::string_view kRegistryBusyDuringQuit = "Direct command registry busy during quit";
inline constexpr std::string_view kSettingsBusy = "Finish the active native operation before changing settings";
inline constexpr std::size_t kListLimit = 20;

// The one running direct command.
struct LiveRun {
    std::string run_id;
    native_command::CancelFlag cancel = native_command::new_cancel_flag();
};

// Keeps a LiveRun registered; ending it empties the registry if the registry
// still holds this very object.
class InFlight {
public:
    static Result<InFlight> acquire(std::string run_id);

    InFlight(InFlight&& other) noexcept : run_(std::move(other.run_)) {}
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight();

    const std::shared_ptr<LiveRun>& run() const { return run_; }

private:
    explicit InFlight(std::shared_ptr<LiveRun> run) : run_(std::move(run)) {}
    std::shared_ptr<LiveRun> run_;
};


struct StatusResult {
    std::optional<std::string> run_id;
    bool cancel_requested = false;
};
TAVLINOR_RECORD(StatusResult,
    json::field("runId", &Self::run_id),
    json::field("cancelRequested", &Self::cancel_requested));

// Quit hook: idle (true), a running command was asked to stop (false), or the
// registry is held elsewhere or broken. Never waits for the registry.
Result<bool> request_quit_cancel();

// Command bodies after the caller check.
Result<types::SystemRunExecuteResult> execute(const platform::shell::WebviewWindow& window,
                                              const types::SystemRunRequest& request);
Result<types::SystemRunListResult> list();
Status cancel(std::string_view run_id);
Result<StatusResult> status();


namespace testing {
// Marks the registry broken, as a holder failing would.
void poison_registry();
// Holds the registry lock until the returned function is called.
std::function<void()> hold_registry();
// Whether the settings flag of a running direct command is raised.
bool settings_busy();
}  // namespace testing

}  // namespace native_direct_run
