#pragma once
// A monotonic clock that only moves when a test moves it.

#include <atomic>
#include <chrono>

#include "approvals/approval_clock.hpp"

namespace approvals_test {

inline std::atomic<std::chrono::steady_clock::duration::rep> g_fake_ticks{0};

inline std::chrono::steady_clock::time_point fake_now() {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_fake_ticks.load()));
}

struct FakeTime {
    FakeTime() {
        g_fake_ticks.store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1)).count());
        approval_clock::set_now_for_test(&fake_now);
    }
    ~FakeTime() { approval_clock::set_now_for_test(nullptr); }
    void advance(std::chrono::nanoseconds d) {
        g_fake_ticks.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
    }
    std::chrono::steady_clock::time_point now() const { return fake_now(); }
};

}  // namespace approvals_test
