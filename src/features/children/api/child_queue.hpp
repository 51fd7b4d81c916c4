#pragma once
// Turn-taking on a run's provider session: the run's model work (its turns,
// its children's calls, the maintenance call after a reply) each take the
// session's lock through `acquire`, which gives up when the run is cancelled
// or the deadline passes. (The child-exit latch, EXIT_UNCERTAIN, is in
// core/quit/shutdown.hpp, since quit admission reads it.)

#include <atomic>
#include <mutex>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_child_queue {

inline constexpr std::string_view kWaitExpired = "Shared model wait cancelled/expired";

// Waits for `lock`, looking at `cancel` and the deadline (on base::clock())
// before it starts and then every 20 ms. Succeeds only when the lock is taken
// while the run is not cancelled and the deadline has not passed; otherwise
// "Shared model wait cancelled/expired", holding nothing.
Result<std::unique_lock<std::timed_mutex>> acquire(std::timed_mutex& lock, base::MonoTime deadline,
                                                   const std::atomic<bool>& cancel);

}  // namespace native_child_queue
