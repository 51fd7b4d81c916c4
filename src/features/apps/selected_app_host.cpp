// Application selection for the agent's semantic-action tool.

#include "features/apps/api/selected_app_host.hpp"

#include <mutex>

#include "core/quit/shutdown.hpp"

namespace native_selected_app_macos {
namespace {

std::mutex& picker_mutex() {
    static std::mutex mutex;
    return mutex;
}
Picker& installed() {
    static Picker picker;
    return picker;
}

}  // namespace

void install_picker(Picker picker) {
    std::lock_guard lock(picker_mutex());
    installed() = std::move(picker);
}

}  // namespace native_selected_app_macos

namespace native_selected_app_tool_host {
namespace {

Status stop_check(const std::shared_ptr<std::atomic<bool>>& cancel, base::MonoTime deadline) {
    if ((cancel && cancel->load()) || base::clock().mono() >= deadline || native_shutdown::admission_blocked())
        return base::fail(std::string(kSelectionStopped));
    return base::ok();
}

}  // namespace

Result<Prepared> Prepared::choose(bool launch_new, const std::shared_ptr<std::atomic<bool>>& cancel,
                                  base::MonoTime deadline) {
    TRY(stop_check(cancel, deadline));
    native_selected_app_macos::Picker picker;
    {
        std::lock_guard lock(native_selected_app_macos::picker_mutex());
        picker = native_selected_app_macos::installed();
    }
    // Without the bridge the picker script cannot run; its end is reported
    // like any failed script.
    if (!picker) return base::fail(std::string(native_selected_app_macos::kRequestFailed));
    auto choice = TRY(picker(launch_new, cancel, deadline));
    TRY(stop_check(cancel, deadline));
    Prepared out;
    out.launch_new = launch_new;
    out.summary = choice.summary;
    out.inner = std::move(choice);
    out.expires = std::min(base::clock().mono() + kReviewWindow, deadline);
    return out;
}

}  // namespace native_selected_app_tool_host
