#pragma once
// A monotonic clock that only moves when a test moves it.

#include <chrono>

#include "base/clock.hpp"

namespace approvals_test {

struct FakeTime {
    base::ScopedManualClock manual;
    void advance(std::chrono::nanoseconds d) { manual->advance(d); }
    std::chrono::steady_clock::time_point now() const { return base::mono_now(); }
};

}  // namespace approvals_test
