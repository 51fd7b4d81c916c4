#pragma once
// Warm-idle tracking of the local runtimes: model calls hold a busy mark;
// the idle watcher stops the parked runtimes after 10 minutes without calls,
// and quitting or deleting local models evicts them at once.

#include <chrono>
#include <cstdint>
#include <optional>

namespace native_warm_idle {

class BusyGuard {
public:
    BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard();  // count down (never below 0) and stamp the last use
};

BusyGuard busy();
std::uint64_t busy_count();
std::optional<std::chrono::steady_clock::time_point> last_use();

// Releases the parked text server and the parked NPU session now; servers a
// session currently holds stop when it lets go.
void evict_all();

// One step of the watcher: evicts when no call is busy and the last one
// ended more than 599 whole seconds ago.
void idle_check();

// Starts the "tav-idle-runtime" watcher once (from the application's set-up).
void watch();

}  // namespace native_warm_idle
