#include "features/local_runtime/api/warm_idle.hpp"

#include <mutex>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "features/local_runtime/api/mac_gguf.hpp"

namespace native_warm_idle {

namespace {

struct State {
    std::uint64_t busy = 0;
    std::optional<base::MonoTime> last_use;
};

// A failed holder cannot leave this record half-written in a way that
// matters (two plain fields), so the lock is taken whatever happened before.
std::mutex g_mutex;
State g_state;

constexpr auto kWatchPeriod = std::chrono::seconds(30);
constexpr auto kIdleSeconds = 599;  // evict when more than this many whole seconds passed

void evict_parked_runtimes() {
    native_mac_gguf::evict_parked();
    // This build has no MLX vision server and no NPU session to park.
}

}  // namespace

BusyGuard::BusyGuard() {
    std::lock_guard lock(g_mutex);
    ++g_state.busy;
}

BusyGuard::~BusyGuard() {
    std::lock_guard lock(g_mutex);
    if (g_state.busy > 0) --g_state.busy;
    g_state.last_use = base::mono_now();
}

BusyGuard busy() { return BusyGuard(); }

std::uint64_t busy_count() {
    std::lock_guard lock(g_mutex);
    return g_state.busy;
}

std::optional<std::chrono::steady_clock::time_point> last_use() {
    std::lock_guard lock(g_mutex);
    return g_state.last_use;
}

void evict_all() { evict_parked_runtimes(); }

void idle_check() {
    std::lock_guard lock(g_mutex);
    auto now = base::mono_now();
    if (g_state.busy != 0 || !g_state.last_use) return;
    auto idle = now > *g_state.last_use ? now - *g_state.last_use : base::MonoTime::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(idle).count() <= kIdleSeconds) return;
    // Evicting under the lock makes a call that starts meanwhile wait for it.
    g_state.last_use.reset();
    evict_parked_runtimes();
}

void watch() {
    static std::once_flag started;
    std::call_once(started, [] {
        // A thread that cannot start leaves the process without idle
        // eviction; the once-only cell counts as started all the same.
        (void)base::spawn_app_thread({.name = "tav-idle-runtime"}, [] {
            while (base::app_wait(kWatchPeriod)) idle_check();
        });
    });
}

}  // namespace native_warm_idle
