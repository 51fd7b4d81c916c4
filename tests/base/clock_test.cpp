#include "base/clock.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, FiveMinuteExpiryWithoutWaitingFiveMinutes) {
    base::ScopedManualClock manual;
    std::mutex m;
    std::condition_variable cv;
    bool expired = false;
    std::thread waiter([&] {
        std::unique_lock lock(m);
        bool signalled = base::clock().wait_for(cv, lock, 5min, [] { return false; });
        expired = !signalled;
    });
    ASSERT_TRUE(manual->wait_for_waiters(1));
    manual->advance(4min + 59s);
    // Still waiting: the deadline has not passed.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(manual->waiters(), 1u);
    manual->advance(1s);
    waiter.join();
    EXPECT_TRUE(expired);
}

TEST(ManualClock, NotifiedWaitEndsBeforeTheDeadline) {
    base::ScopedManualClock manual;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, result = false;
    std::thread waiter([&] {
        std::unique_lock lock(m);
        result = base::clock().wait_for(cv, lock, 1h, [&] { return ready; });
    });
    ASSERT_TRUE(manual->wait_for_waiters(1));
    {
        std::lock_guard lock(m);
        ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(result);
}

TEST(ManualClock, CallbacksRunInDeadlineOrderAtTheirTime) {
    base::ScopedManualClock manual;
    auto start = base::mono_now();
    auto wall_start = base::wall_now();
    std::vector<std::pair<int, base::Duration>> ran;
    auto record = [&](int id) { return [&, id] { ran.emplace_back(id, base::mono_now() - start); }; };
    manual->call_at(start + 3s, record(3));
    manual->call_at(start + 1s, [&] {
        ran.emplace_back(1, base::mono_now() - start);
        manual->call_at(start + 2s, record(2));  // scheduled from a callback, still due
    });
    auto cancelled = manual->call_at(start + 2500ms, record(99));
    manual->call_at(start + 10s, record(10));
    cancelled->cancel();
    manual->advance(5s);
    EXPECT_EQ(ran, (std::vector<std::pair<int, base::Duration>>{{1, 1s}, {2, 2s}, {3, 3s}}));
    EXPECT_EQ(base::mono_now() - start, 5s);
    EXPECT_EQ(base::wall_now() - wall_start, 5s);
}

TEST(ManualClock, SleepAndRestore) {
    base::Clock* before = &base::clock();
    {
        base::ScopedManualClock manual;
        EXPECT_EQ(&base::clock(), &manual.get());
        std::thread sleeper([] { base::clock().sleep_for(2s); });
        ASSERT_TRUE(manual->wait_for_waiters(1));
        manual->advance(2s);
        sleeper.join();
    }
    EXPECT_EQ(&base::clock(), before);
}

}  // namespace
