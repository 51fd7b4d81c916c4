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

Status stop_local_runtime_process_impl(const types::StoragePaths& /*paths*/, types::LocalRuntimeState& state,
                                       bool /*backend_switch*/) {
    // The only server this application starts is the shared text server:
    // taking it out of its cell stops it once its last user lets go, and the
    // settings guard that every caller holds means no run is using it.
    native_mac_gguf::evict_parked();
    auto guard = state.running_process.lock_ignoring_poison();
    guard->reset();
    return base::ok();
}

}  // namespace support::local_model
