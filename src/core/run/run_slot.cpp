#include "core/run/run_slot.hpp"

#include <algorithm>
#include <mutex>

#include "platform/shell/url.hpp"
#include "core/quit/shutdown.hpp"

namespace native_agent {

namespace {
std::string str(std::string_view s) { return std::string(s); }

bool auxiliary_busy_locked(const std::vector<RunRef>& list) {
    for (const auto& run : list) {
        if (!run->finished.load()) return true;
    }
    return false;
}
}  // namespace

SettingsGuard::~SettingsGuard() {
    if (!lease_) return;
    SETTINGS_BUSY.store(false);
    lease_.reset();
}

namespace {
std::mutex settings_steps_mutex;
std::vector<SettingsStep>& settings_steps() {
    static std::vector<SettingsStep> steps;
    return steps;
}
}  // namespace

void add_settings_step(SettingsStep step) {
    std::lock_guard lock(settings_steps_mutex);
    auto& steps = settings_steps();
    if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
}

Result<SettingsGuard> begin_settings() {
    std::vector<SettingsStep> steps;
    {
        std::lock_guard lock(settings_steps_mutex);
        steps = settings_steps();
    }
    for (SettingsStep step : steps) TRY(step());
    auto guard = TRY(ACTIVE.lock_or(str(kRegistryUnavailable)));
    const auto& slot = guard.get();
    if (native_shutdown::admission_blocked() || (slot && *slot && !(*slot)->finished.load()) ||
        SETTINGS_BUSY.load() || auxiliary_busy())
        return base::fail(str(kFinishFirst));
    auto lease = TRY(shared_execution_admission::acquire(shared_execution_admission::Owner::NativeSettings));
    SETTINGS_BUSY.exchange(true);
    return SettingsGuard(std::move(lease));
}

bool auxiliary_busy() {
    auto guard = AUXILIARY_CHATS.lock();
    if (!guard) return true;
    return auxiliary_busy_locked(guard->get());
}

Result<RunRef> lookup_kind(std::string_view run_id, RunKind kind) {
    auto guard = TRY(ACTIVE.lock_or(str(kRegistryUnavailable)));
    const auto& slot = guard.get();
    if (slot && *slot && (*slot)->id == run_id && (*slot)->kind == kind && !(*slot)->finished.load()) return *slot;
    return base::fail(str(kRunIdMismatch));
}

std::optional<RunRef> lookup_auxiliary(std::string_view run_id) {
    auto guard = AUXILIARY_CHATS.lock();
    if (!guard) return std::nullopt;
    for (const auto& run : guard->get()) {
        if (run->id == run_id && !run->finished.load()) return run;
    }
    return std::nullopt;
}

Result<bool> request_quit_cancel() {
    auto active = ACTIVE.try_lock();
    if (!active || !*active) return base::fail(str(kRegistryBusyDuringQuit));
    auto auxiliary = AUXILIARY_CHATS.try_lock();
    if (!auxiliary || !*auxiliary) return base::fail(str(kParallelBusyDuringQuit));
    bool idle = !SETTINGS_BUSY.load();
    auto visit = [&](const RunRef& run) {
        if (!run || run->finished.load()) return;
        run->request_cancel();
        idle = false;
    };
    for (const auto& run : (**auxiliary).get()) visit(run);
    if (const auto& slot = (**active).get()) visit(*slot);
    auxiliary->reset();
    return idle;
}

}  // namespace native_agent
