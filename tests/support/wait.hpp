#pragma once
// A bounded wait for a condition that another thread or process makes true
// and that has no signal of its own to wait on: the condition is checked again
// and again (the thread yields in between, it never sleeps a guessed time)
// until it holds or the limit passes.

#include <chrono>
#include <thread>

namespace test_support {

// Whether done() held within `limit` (false: the time ran out).
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace test_support
