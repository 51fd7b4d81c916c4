// Fitting the main window to its display and bringing it forward.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "core/ipc/main_window.hpp"

namespace {

using platform::shell::Monitor;

TEST(MainWindowFit, WorkedValuesAndBounds) {
    struct Case {
        double w, h, scale;
        double width, height;
    };
    const Case cases[] = {
        {1440, 875, 1, 1392, 811},
        {1024, 743, 1, 976, 683.56},
        {2560, 1415, 1, 1480, 980},
        {400, 500, 1, 480, 640},
        {2880, 1750, 2, 1392, 811},            // physical pixels at scale 2
        {1440, 875, 0, 1392, 811},             // scale 0 → 1.0
        {1440, 875, -2, 1392, 811},            // negative scale → 1.0
        {1440, 875, std::nan(""), 1392, 811},  // non-finite scale → 1.0
    };
    for (const auto& c : cases) {
        auto t = run::fit_target(Monitor{c.w, c.h, c.scale});
        ASSERT_TRUE(t) << c.w << "x" << c.h;
        EXPECT_NEAR(t->width, c.width, 1e-9) << c.w << "x" << c.h << "@" << c.scale;
        EXPECT_NEAR(t->height, c.height, 1e-9) << c.w << "x" << c.h << "@" << c.scale;
    }
    EXPECT_FALSE(run::fit_target(Monitor{0, 875, 1}));
    EXPECT_FALSE(run::fit_target(Monitor{std::numeric_limits<double>::infinity(), 875, 1}));
}

TEST(MainWindowFit, WithoutAMonitorTheWindowKeepsItsSizeAndPlace) {
    ipc::testing::Harness h;
    h.backend().set_monitor(std::nullopt);
    ASSERT_TRUE(run::configure_main_window_for_display(*h.app().get_window("main")));
    auto s = h.backend().window_state("main");
    EXPECT_TRUE(s.resizable);
    EXPECT_EQ(s.min_width, 480);
    EXPECT_EQ(s.min_height, 640);
    EXPECT_EQ(s.width, 1480);  // configured size
    EXPECT_EQ(s.height, 900);
    EXPECT_FALSE(s.centered);
}

TEST(MainWindowFit, LargeDisplaysAreCappedAndCentred) {
    ipc::testing::Harness h;
    h.backend().set_monitor(Monitor{5120, 2800, 1});
    ASSERT_TRUE(run::configure_main_window_for_display(*h.app().get_window("main")));
    auto s = h.backend().window_state("main");
    EXPECT_EQ(s.width, 1480);
    EXPECT_EQ(s.height, 980);
    EXPECT_TRUE(s.centered);
}

TEST(MainWindowFit, ReportsTheFirstFailingStep) {
    // A window that vanished: every window operation fails.
    ipc::testing::Harness h;
    platform::shell::Window gone(h.app(), "gone");
    auto r = run::configure_main_window_for_display(gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to enable main window resizing: window not found");
}

TEST(RevealMainWindow, ShowsUnminimizesAndFocuses) {
    ipc::testing::Harness h;
    h.backend().handle_line(h.app(), R"({"op":"window_set","label":"main","minimized":true,"visible":false})");
    run::reveal_main_window(h.app());
    auto s = h.backend().window_state("main");
    EXPECT_TRUE(s.visible);
    EXPECT_FALSE(s.minimized);
    EXPECT_TRUE(s.focused);
    EXPECT_EQ(s.width, 1480);  // revealing never refits

    ASSERT_TRUE(h.app().get_window("main")->close());
    run::reveal_main_window(h.app());  // no main window: nothing happens
    EXPECT_FALSE(h.backend().window_state("main").exists);
}

}  // namespace
