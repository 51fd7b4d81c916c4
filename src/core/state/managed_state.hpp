#pragma once
// The three state objects that the window shell manages, in registration
// order. Every other piece of shared state is a module-level static of the
// subsystem that owns it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/poisonable.hpp"

namespace types {

// Registered first; nothing reads it back.
struct AutomationControlState {};

// Registered second; nothing reads it back (the self-update state lives with the updater).
struct AppUpdateControlState {
    bool flag = false;
};

// The running local inference-server process. The local model runtime fills
// in what it needs to stop and report the process.
struct LocalRuntimeProcess {
    std::int64_t pid = 0;
    std::uint16_t port = 0;
    std::string model_id;
};

// Progress of a local model install, reported by the install-status command
// under the keys "inProgress", "phase", "detail", "progressPercent",
// "phaseProgressPercent" and "error".
struct LocalModelInstallStatus {
    bool in_progress = false;
    std::string phase = "idle";
    std::string detail = "No local model is downloading right now.";
    double progress_percent = 0;
    std::optional<double> phase_progress_percent;
    std::optional<std::string> error;
};

// Registered third: the one managed state with content.
struct LocalRuntimeState {
    // Shared with the local model runtime's workers.
    std::shared_ptr<std::atomic<bool>> shared_runtime_flag = std::make_shared<std::atomic<bool>>(false);
    base::Poisonable<std::optional<LocalRuntimeProcess>> running_process;
    base::Poisonable<LocalModelInstallStatus> install_status;
    // Claimed false -> true by a model install; one install at a time.
    std::atomic<bool> install_running{false};
    // Raised by the install-cancel command while an install runs; cleared when one starts.
    std::atomic<bool> install_cancel_requested{false};
};

}  // namespace types
