#include "features/children/api/child_queue.hpp"

namespace native_child_queue {

Result<std::unique_lock<std::timed_mutex>> acquire(std::timed_mutex& lock, base::MonoTime deadline,
                                                   const std::atomic<bool>& cancel) {
    std::unique_lock<std::timed_mutex> held(lock, std::defer_lock);
    for (;;) {
        if (cancel.load() || base::clock().mono() >= deadline) return base::fail(std::string(kWaitExpired));
        if (held.try_lock_for(std::chrono::milliseconds(20))) {
            // A cancel or deadline that came while the lock was being taken still ends the wait.
            if (cancel.load() || base::clock().mono() >= deadline) return base::fail(std::string(kWaitExpired));
            return held;
        }
    }
}

}  // namespace native_child_queue
