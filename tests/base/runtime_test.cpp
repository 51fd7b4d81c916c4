#include "base/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "support/harness.hpp"

namespace {

using namespace std::chrono_literals;

// Waits in real time for a condition that other threads bring about.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

TEST(BlockingPool, BlockedTasksNeverHoldUpNewOnes) {
    base::BlockingPool pool("tav-test", 100ms);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 3; ++i) pool.submit([gate] { gate.wait(); });
    std::promise<void> quick;
    pool.submit([&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_GE(pool.threads(), 4u);
    release.set_value();

    // Finished workers are reused rather than joined by new ones ...
    ASSERT_TRUE(eventually([&] { return pool.idle() == pool.threads(); }));
    std::size_t before = pool.threads();
    std::promise<void> again;
    pool.submit([&] { again.set_value(); });
    again.get_future().wait();
    EXPECT_LE(pool.threads(), before);
    // ... and leave once idle for long enough.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(BlockingPool, TaskThatThrowsDoesNotStopThePool) {
    base::BlockingPool pool("tav-test", 1s);
    pool.submit([] { throw std::runtime_error("bug"); });
    std::promise<std::string> name;
    pool.submit([&] { name.set_value(base::current_thread_name()); });
    EXPECT_EQ(name.get_future().get(), "tav-test");
}

TEST(Runtime, SpawnAndBlockingResults) {
    std::promise<std::string> where;
    base::spawn([&] { where.set_value(base::current_thread_name()); });
    EXPECT_EQ(where.get_future().get(), "tav-runtime");

    auto rx = base::spawn_blocking_result([] { return 6 * 7; });
    EXPECT_EQ(rx.recv(), 42);
    auto failed = base::spawn_blocking_result([]() -> int { throw std::runtime_error("bug"); });
    EXPECT_EQ(failed.recv().error(), base::RecvError::disconnected);
}

TEST(Runtime, TimersFollowTheManualClock) {
    base::ScopedManualClock manual;
    std::promise<void> fired;
    auto timer = base::call_after(5min, [&] { fired.set_value(); });
    auto cancelled = base::call_after(1min, [] { FAIL() << "cancelled timer ran"; });
    cancelled->cancel();
    auto future = fired.get_future();
    manual->advance(4min);
    EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout);
    manual->advance(1min);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
}

TEST(OneShot, DeliversOnceOrReportsWhyNot) {
    {
        auto [tx, rx] = base::oneshot<std::string>();
        EXPECT_EQ(rx.try_recv().error(), base::RecvError::empty);
        EXPECT_TRUE(tx.send("v"));
        EXPECT_EQ(rx.recv(), "v");
    }
    {
        auto [tx, rx] = base::oneshot<int>();
        { auto dropped = std::move(tx); }
        EXPECT_EQ(rx.recv().error(), base::RecvError::disconnected);
    }
    {
        auto [tx, rx] = base::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.receiver_alive());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(OneShot, TimedReceiveUsesTheProcessClock) {
    base::ScopedManualClock manual;
    auto [tx, rx] = base::oneshot<int>();
    std::promise<std::expected<int, base::RecvError>> got;
    std::thread receiver([&, rx = std::move(rx)]() mutable { got.set_value(rx.recv_for(5min)); });
    ASSERT_TRUE(manual->wait_for_waiters(1));
    manual->advance(5min);
    receiver.join();
    EXPECT_EQ(got.get_future().get().error(), base::RecvError::timeout);

    auto [tx2, rx2] = base::oneshot<int>();
    std::thread sender([tx2 = std::move(tx2)]() mutable { tx2.send(7); });
    EXPECT_EQ(rx2.recv_for(1h), 7);  // arrives without any advance
    sender.join();
}

TEST(Thread, NamesAndStackSize) {
    const std::pair<const char*, const char*> names[] = {
        {"tav-idle-runtime", "tav-idle-runtim"},
        {"short", "short"},
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},  // never half a character
    };
    for (const auto& [asked, kept] : names) {
        std::string seen;
        auto t = base::spawn_thread({.name = asked}, [&] { seen = base::current_thread_name(); });
        ASSERT_TRUE(t) << t.error();
        t->join();
        EXPECT_EQ(seen, kept);
    }
    std::size_t stack = 0;
    auto t = base::spawn_thread({.name = "tav-context", .stack_size = 8u << 20}, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_GE(stack, 8u << 20);
}

}  // namespace

TEST(BlockingPool, TasksBeyondTheCeilingWaitInTheQueue) {
    base::BlockingPool pool("tav-test", 1s, 8);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) pool.submit([gate, &done] {
        gate.wait();
        ++done;
    });
    ASSERT_TRUE(eventually([&] { return pool.threads() == 8 && pool.queued() == 12; }));
    release.set_value();
    ASSERT_TRUE(eventually([&] { return done == 20; }));
    EXPECT_EQ(pool.peak_threads(), 8u);
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(BlockingPool, OneLaneNeverTakesEveryWorker) {
    // Eight workers: one lane gets two, all lanes together six, work without a lane any.
    base::BlockingPool pool("tav-test", 1s, 8);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> busy_a{0};
    for (int i = 0; i < 10; ++i) pool.submit([gate, &busy_a] {
        ++busy_a;
        gate.wait();
    }, {.lane = "a"});
    std::promise<void> other;
    pool.submit([&] { other.set_value(); }, {.lane = "b"});
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return busy_a == 2; }));

    std::atomic<int> busy_cd{0};
    for (const char* lane : {"c", "d"})
        for (int i = 0; i < 2; ++i) pool.submit([gate, &busy_cd] {
            ++busy_cd;
            gate.wait();
        }, {.lane = lane});
    // Six laned tasks running (not merely six workers busy starting up).
    ASSERT_TRUE(eventually([&] { return busy_cd == 4; }));
    std::promise<void> laned, unlaned;
    pool.submit([&] { laned.set_value(); }, {.lane = "e"});
    pool.submit([&] { unlaned.set_value(); });
    EXPECT_EQ(unlaned.get_future().wait_for(10s), std::future_status::ready);
    auto laned_future = laned.get_future();
    EXPECT_EQ(laned_future.wait_for(50ms), std::future_status::timeout) << "all lanes together hold six workers";
    release.set_value();
    EXPECT_EQ(laned_future.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return busy_a == 10; }));
}

TEST(BlockingPool, QueuedTasksEndAtTheirDeadlineOrWhenCancelled) {
    base::ScopedManualClock manual;
    base::BlockingPool pool("tav-test", 1s, 1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    pool.submit([gate] { gate.wait(); });

    auto [tx, rx] = base::oneshot<int>();
    auto sender = std::make_shared<base::OneShotSender<int>>(std::move(tx));
    pool.submit([sender] { sender->send(1); }, {.deadline = manual->mono() + 5s});
    std::atomic<bool> ran{false};
    auto cancelled = pool.submit([&] { ran = true; });
    sender.reset();
    EXPECT_EQ(rx.try_recv().error(), base::RecvError::empty);
    manual->advance(5s);
    EXPECT_EQ(rx.try_recv().error(), base::RecvError::disconnected) << "dropped at its deadline, still queued";
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.cancel());

    std::promise<void> last;
    auto started = pool.submit([&] { last.set_value(); });
    release.set_value();
    last.get_future().wait();
    EXPECT_FALSE(started.cancel()) << "a task that ran cannot be cancelled";
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(BlockingPool, ShutdownDropsQueuedTasksAndEndsTheWorkers) {
    base::BlockingPool pool("tav-test", 10s, 1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    pool.submit([gate] { gate.wait(); });
    auto rx = base::spawn_blocking_result([] { return 1; });  // the process pool: unaffected
    EXPECT_EQ(rx.recv(), 1);
    std::atomic<bool> ran{false};
    for (int i = 0; i < 3; ++i) pool.submit([&] { ran = true; });
    std::thread releaser([&] { release.set_value(); });
    EXPECT_TRUE(pool.shutdown(10s));
    releaser.join();
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_FALSE(ran.load());
    pool.submit([&] { ran = true; });
    EXPECT_FALSE(ran.load()) << "nothing runs after the shutdown";
}

TEST(BlockingPool, TheDefaultCeilingFollowsTheMachine) {
    auto ceiling = base::BlockingPool::default_max_threads();
    EXPECT_GE(ceiling, 16u);
    EXPECT_LE(ceiling, 512u);
    EXPECT_EQ(base::blocking_pool().max_threads(), ceiling);
}

namespace {

// How many threads of this process carry `name` (the system keeps 15 bytes of it).
int threads_named(const std::string& name) {
    auto names = ipc::testing::thread_names(::getpid());
    return static_cast<int>(std::count_if(names.begin(), names.end(),
                                          [&](const auto& t) { return t.name == name.substr(0, 15); }));
}

}  // namespace

TEST(AppThreads, ShutdownWakesAndJoinsThemAndLaterStartsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> woke{false};
            // One that ends on its own first: the next start joins it.
            std::atomic<bool> short_done{false};
            auto first = base::spawn_app_thread({.name = "tav-test-short"}, [&] { short_done = true; });
            auto watcher = base::spawn_app_thread({.name = "tav-test-watch"}, [&] {
                while (base::app_wait(1h)) {
                }
                woke = true;
            });
            if (!first || !watcher) std::_Exit(2);
            const int before = threads_named("tav-test-watch");
            base::shutdown_runtime(10s);
            auto again = base::spawn_app_thread({.name = "tav-test-late"}, [] {});
            std::fprintf(stderr, "before=%d woke=%d after=%d short=%d late=%s\n", before, woke.load() ? 1 : 0,
                         threads_named("tav-test-watch"), short_done.load() ? 1 : 0,
                         again ? "started" : again.error().c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "before=1 woke=1 after=0 short=1 late=application is stopping");
}
