#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "core/quit/shutdown.hpp"
#include "core/tools/action_resources.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace native_action_resources;

namespace {

class ActionResources : public ::testing::Test {
protected:
    void SetUp() override {
        test_hooks::reset();
        dir_ = fs::temp_directory_path() / ("tavlinor-res-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "docs");
        fs::create_directories(dir_ / "other");
        std::ofstream(dir_ / "docs" / "Report.txt") << "x";
    }
    void TearDown() override {
        test_hooks::reset();
        fs::remove_all(dir_);
    }
    static Deadline later() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }
    fs::path dir_;
};

}  // namespace

TEST_F(ActionResources, ConflictTable) {
    Scope report = Scope::file(dir_ / "docs" / "Report.txt");
    Scope report_lower = Scope::file(dir_ / "docs" / "report.txt");
    Scope docs = Scope::directory(dir_ / "docs");
    Scope other = Scope::directory(dir_ / "other");
    Scope root = Scope::directory(dir_);
    fs::create_symlink(dir_ / "docs" / "Report.txt", dir_ / "other" / "alias.txt");
    Scope alias = Scope::file(dir_ / "other" / "alias.txt");
    Scope tab7 = Scope::of({BrowserTab{7}});
    Scope tab8 = Scope::of({BrowserTab{8}});
    Scope current = Scope::of({BrowserCurrentTab{}});
    Scope desktop = Scope::of({DesktopForeground{}});

    struct Case { const char* what; const Scope& a; const Scope& b; bool conflict; };
    const Case cases[] = {
        {"same file, mixed case", report, report_lower, true},
        {"file inside a directory", report, docs, true},
        {"file and a sibling directory", report, other, false},
        {"nested directories", root, docs, true},
        {"sibling directories", docs, other, false},
        {"symbolic link to the same file", report, alias, true},
        {"same tab", tab7, tab7, true},
        {"tab and current tab", tab7, current, true},
        {"different tabs", tab7, tab8, false},
        {"desktop and desktop", desktop, desktop, true},
        {"desktop and a tab", desktop, tab7, false},
        {"catch-all and a file", Scope::catch_all(), report, true},
        {"empty and catch-all", Scope::empty(), Scope::catch_all(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.conflicts(c.b), c.conflict) << c.what;
        EXPECT_EQ(c.b.conflicts(c.a), c.conflict) << c.what << " (reversed)";
    }
    // A directory name that is a string prefix but not a path prefix.
    fs::create_directories(dir_ / "docs2");
    EXPECT_FALSE(Scope::directory(dir_ / "docs").conflicts(Scope::directory(dir_ / "docs2")));
}

TEST_F(ActionResources, UnresolvableTargetsTakeTheCatchAll) {
    EXPECT_TRUE(Scope::file("Report.txt").is_catch_all());
    EXPECT_TRUE(Scope::file(dir_ / "missing" / "a.txt").is_catch_all());
    EXPECT_TRUE(Scope::directory(dir_ / "missing").is_catch_all());
    Scope fresh = Scope::file(dir_ / "docs" / "new.txt");  // need not exist
    ASSERT_EQ(fresh.resources().size(), 1u);
    EXPECT_EQ(Scope::file(dir_ / "docs" / "Report.txt").resources().size(), 2u);

    EXPECT_TRUE(fresh.and_(Scope::catch_all()).is_catch_all());
    EXPECT_EQ(Scope::empty().and_(fresh).resources().size(), 1u);
    EXPECT_EQ(fresh.and_(fresh).resources().size(), 2u);
}

TEST_F(ActionResources, ConflictingRequestWaitsUntilRelease) {
    auto first = acquire(Scope::directory(dir_ / "docs"), nullptr, later());
    ASSERT_TRUE(first) << first.error();
    // A non-conflicting request is granted at once.
    auto sibling = acquire(Scope::directory(dir_ / "other"), nullptr, later());
    ASSERT_TRUE(sibling);

    auto waiter = std::async(std::launch::async, [&] {
        return acquire(Scope::file(dir_ / "docs" / "Report.txt"), nullptr, later());
    });
    ASSERT_TRUE(test_support::wait_until([] { return test_hooks::waiting_count() > 0; }));
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    *first = Lease{};  // release
    auto granted = waiter.get();
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(test_hooks::held_count(), 2u);
}

TEST_F(ActionResources, LaterRequestNeverOvertakesAConflictingWaiter) {
    auto holder = acquire(Scope::of({BrowserTab{7}}), nullptr, later());
    ASSERT_TRUE(holder);
    auto current = std::async(std::launch::async,
                              [&] { return acquire(Scope::of({BrowserCurrentTab{}}), nullptr, later()); });
    ASSERT_TRUE(test_support::wait_until([] { return test_hooks::waiting_count() > 0; }));
    // Tab 8 does not conflict with the holder, but with the waiting current-tab request ahead of it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto tab8 = std::async(std::launch::async, [&] { return acquire(Scope::of({BrowserTab{8}}), cancel, later()); });
    ASSERT_TRUE(test_support::wait_until([] { return test_hooks::waiting_count() >= 2; }));
    cancel->store(true);
    auto stopped = tab8.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Tool stopped while waiting for its resource; no action ran");
    EXPECT_EQ(test_hooks::waiting_count(), 1u);
    *holder = Lease{};
    EXPECT_TRUE(current.get());
}

TEST_F(ActionResources, StopsOnCancelDeadlineAndQuit) {
    auto holder = acquire(Scope::catch_all(), nullptr, later());
    ASSERT_TRUE(holder);
    auto past = acquire(Scope::of({DesktopForeground{}}), nullptr, std::chrono::steady_clock::now());
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "Tool stopped while waiting for its resource; no action ran");
    *holder = Lease{};

    // A pending quit (or unconfirmed child exit) stops a request even with nothing held.
    native_child_queue::EXIT_UNCERTAIN.store(true);
    auto blocked = acquire(Scope::of({DesktopForeground{}}), nullptr, later());
    native_child_queue::EXIT_UNCERTAIN.store(false);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Tool stopped while waiting for its resource; no action ran");
    EXPECT_EQ(test_hooks::waiting_count(), 0u);

    // The empty scope never waits and holds nothing.
    auto none = acquire(Scope::empty(), nullptr, std::chrono::steady_clock::now());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->holds_ticket());
}

TEST_F(ActionResources, PoisonedGateAndExhaustedTickets) {
    test_hooks::set_next_ticket(std::numeric_limits<std::uint64_t>::max());
    auto exhausted = acquire(Scope::catch_all(), nullptr, later());
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), "Tool resource tickets exhausted");
    test_hooks::reset();
    test_hooks::poison();
    auto poisoned = acquire(Scope::catch_all(), nullptr, later());
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "Tool resources unavailable");
}
