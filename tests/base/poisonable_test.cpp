#include "base/poisonable.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Poisonable, HolderThatThrowsPoisonsForGood) {
    base::Poisonable<int> slot;
    {
        auto guard = slot.lock();
        ASSERT_TRUE(guard);
        **guard = 5;
    }
    {
        auto guard = slot.lock_or("Slot unavailable");
        ASSERT_TRUE(guard);
        EXPECT_EQ(**guard, 5);
    }
    EXPECT_THROW(
        {
            auto guard = slot.lock();
            **guard = 6;
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_TRUE(slot.poisoned());
    EXPECT_EQ(slot.lock().error(), "lock poisoned");
    EXPECT_EQ(slot.lock_or("Slot unavailable").error(), "Slot unavailable");
    EXPECT_FALSE(slot.try_lock());
    // The explicit form still reaches the value the failed holder left.
    EXPECT_EQ(*slot.lock_ignoring_poison(), 6);
}

TEST(Poisonable, GuardDestroyedDuringUnrelatedUnwindingDoesNotPoison) {
    base::Poisonable<int> slot;
    struct Probe {
        base::Poisonable<int>* slot;
        ~Probe() {
            // Takes and releases the lock while an exception unwinds past it.
            auto guard = slot->lock();
        }
    };
    try {
        Probe probe{&slot};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(slot.poisoned());
}

TEST(Poisonable, TryLockReportsBusyWithoutBlocking) {
    base::Poisonable<int> slot;
    auto held = slot.lock();
    ASSERT_TRUE(held);
    std::thread other([&] {
        auto attempt = slot.try_lock();
        ASSERT_TRUE(attempt);
        EXPECT_FALSE(attempt->has_value());
    });
    other.join();
}

}  // namespace
