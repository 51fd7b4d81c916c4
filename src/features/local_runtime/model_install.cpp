#include "features/local_runtime/api/model_install.hpp"

#include "features/local_runtime/api/mac_gguf.hpp"

namespace native_model_install {

Result<nlohmann::json> native_model_install_status(types::LocalRuntimeState& state) {
    auto guard = state.install_status.lock();
    if (!guard) return base::fail(kStatusUnavailable);
    const types::LocalModelInstallStatus& s = guard->get();
    nlohmann::json out = nlohmann::json::object();
    out["inProgress"] = s.in_progress;
    out["phase"] = s.phase;
    out["detail"] = s.detail;
    out["progressPercent"] = s.progress_percent;
    out["phaseProgressPercent"] = s.phase_progress_percent ? nlohmann::json(*s.phase_progress_percent) : nullptr;
    out["error"] = s.error ? nlohmann::json(*s.error) : nullptr;
    return out;
}

Result<nlohmann::json> native_model_install_cancel(types::LocalRuntimeState& state) {
    if (!state.install_running.load()) return nlohmann::json(kNoInstall);
    state.install_cancel_requested.store(true);
    return nlohmann::json(kCancelRequested);
}

}  // namespace native_model_install

namespace native_windows_vulkan {
std::atomic<bool> EXIT_UNCERTAIN{false};
}  // namespace native_windows_vulkan

namespace support::local_model {

namespace {

constexpr const char* kLockFailed = "Failed to lock local runtime state.";
constexpr const char* kOwnershipUnconfirmed =
    "Previous runtime ownership is unconfirmed; inspect the previous process before backend switching. No stored PID "
    "was signalled.";

// "metadata following links succeeds": a dangling link counts as absent.
bool present(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec) && !ec;
}

}  // namespace

void clear_local_runtime_state_files(const std::filesystem::path& runtime_dir) {
    std::error_code ignored;
    std::filesystem::remove(runtime_dir / kPortFile, ignored);
    std::filesystem::remove(runtime_dir / kPidFile, ignored);
}

Status stop_local_runtime_process_impl(const types::StoragePaths& paths, types::LocalRuntimeState& state,
                                       bool strict) {
    // The only server this application starts is the shared text server:
    // taking it out of its cell stops it once its last user lets go, and the
    // settings guard that every caller holds means no run is using it.
    native_mac_gguf::evict_parked();
    {
        auto guard = TRY(state.running_process.lock_or(kLockFailed));
        if (guard.get()) {
            guard.get().reset();
            clear_local_runtime_state_files(paths.runtime);
            return base::ok();
        }
    }
    // No server of ours is recorded. State files left behind name a server
    // whose ownership nothing here can confirm: a back-end switch refuses,
    // signals nothing and keeps the files for inspection.
    if (strict && (present(paths.runtime / kPidFile) || present(paths.runtime / kPortFile))) {
        native_windows_vulkan::EXIT_UNCERTAIN.exchange(true);
        return base::fail(std::string(kOwnershipUnconfirmed));
    }
    return base::ok();
}

}  // namespace support::local_model
