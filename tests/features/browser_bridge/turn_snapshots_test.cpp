#include <gtest/gtest.h>

#include "features/browser_bridge/api/turn_snapshots.hpp"

using nlohmann::json;

TEST(TurnSnapshots, ClearingARunDropsOnlyItsOwnSnapshots) {
    native_browser_extension::remember_turn_snapshot("run-a", "7", json{{"refs", 1}});
    native_browser_extension::remember_turn_snapshot("run-a", "8", json{{"refs", 2}});
    native_browser_extension::remember_turn_snapshot("run-ab", "7", json{{"refs", 3}});
    native_browser_screen::remember_turn_snapshot("run-a", json{{"window", 1}});
    native_browser_screen::remember_turn_snapshot("run-ab", json{{"window", 2}});
    native_browser_extension::remember_turn_snapshot("run-a", "7", json{{"refs", 4}});  // the latest read wins
    EXPECT_EQ(native_browser_extension::turn_snapshot("run-a", "7"), json({{"refs", 4}}));

    native_browser_extension::clear_turn_snapshots("run-a");
    EXPECT_FALSE(native_browser_extension::turn_snapshot("run-a", "7"));
    EXPECT_FALSE(native_browser_extension::turn_snapshot("run-a", "8"));
    EXPECT_EQ(native_browser_extension::turn_snapshot("run-ab", "7"), json({{"refs", 3}}));
    EXPECT_EQ(native_browser_screen::turn_snapshot("run-a"), json({{"window", 1}}));  // a separate store

    native_browser_screen::clear_turn_snapshot("run-a");
    EXPECT_FALSE(native_browser_screen::turn_snapshot("run-a"));
    EXPECT_EQ(native_browser_screen::turn_snapshot("run-ab"), json({{"window", 2}}));
    native_browser_extension::clear_turn_snapshots("run-ab");
    native_browser_screen::clear_turn_snapshot("run-ab");
}
