// Targets that received browser or screen input must be read before more input.

#include <gtest/gtest.h>

#include "core/run/ui_followup.hpp"

namespace {

using nlohmann::json;
using native_agent_core::ui_followup::Followup;

TEST(UiFollowup, TabActionsBlockTheirTabUntilRead) {
    Followup f;
    EXPECT_EQ(f.remaining_reads(), json::array());
    json result{{"tabId", 7}};
    f.observe("tab_click", result);
    EXPECT_EQ(result["accepted"], true);
    EXPECT_EQ(result["completionVerified"], false);
    EXPECT_EQ(result["requiredObservation"], (json{{"tool", "tab_read"}, {"args", {{"tabId", 7}}}}));

    EXPECT_TRUE(f.blocks("tab_click", {{"tabId", 7}}));
    EXPECT_FALSE(f.blocks("tab_click", {{"tabId", 8}}));
    EXPECT_TRUE(f.blocks("tab_type", json::object()));  // no id: any tab entry blocks
    EXPECT_TRUE(f.blocks("tab_open", json::object()));
    EXPECT_FALSE(f.blocks("tab_open", {{"newTab", true}}));
    EXPECT_FALSE(f.blocks("screen_click", json::object()));  // tab entries never block the screen
    EXPECT_FALSE(f.blocks("workspace_read", json::object()));

    json read{{"tabId", 7}, {"text", "page"}};
    f.observe("tab_read", read);
    EXPECT_EQ(read["postActionObservation"], true);
    EXPECT_FALSE(f.blocks("tab_click", {{"tabId", 7}}));
    json again{{"tabId", 7}};
    f.observe("tab_read", again);
    EXPECT_FALSE(again.contains("postActionObservation"));
}

TEST(UiFollowup, FailedResultsChangeNothing) {
    Followup f;
    json failed{{"tabId", 7}, {"error", "no such tab"}};
    const json before = failed;
    f.observe("tab_click", failed);
    EXPECT_EQ(failed, before);
    EXPECT_TRUE(f.entries().empty());
}

TEST(UiFollowup, UnscopedScreenInputBlocksEverything) {
    Followup f;
    json result{{"ok", true}};
    f.observe("screen_click", result);
    EXPECT_EQ(result["requiredObservation"], (json{{"tool", "screen_read"}, {"args", json::object()}}));
    EXPECT_TRUE(f.blocks("screen_type", json::object()));
    EXPECT_TRUE(f.blocks("tab_click", {{"tabId", 3}}));
    json scoped_read{{"observationScope", "win-1"}};
    f.observe("screen_read", scoped_read);  // a read never clears an unscoped entry
    EXPECT_FALSE(scoped_read.contains("observationScope"));
    EXPECT_TRUE(f.blocks("screen_type", json::object()));
}

TEST(UiFollowup, OneEntryPerTargetMovedToTheEnd) {
    Followup f;
    json a{{"tabId", 1}}, b{{"observationScope", "s"}, {"browser", "chrome"}}, c{{"tabId", 1}};
    f.observe("tab_click", a);
    f.observe("screen_type", b);
    f.observe("tab_scroll", c);
    const json reads = f.remaining_reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], (json{{"tool", "screen_read"}, {"args", {{"browser", "chrome"}}}}));
    EXPECT_EQ(reads[1], (json{{"tool", "tab_read"}, {"args", {{"tabId", 1}}}}));
    EXPECT_FALSE(b.contains("observationScope"));
}

}  // namespace
