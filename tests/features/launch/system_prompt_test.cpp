#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "features/launch/api/system_prompt.hpp"
#include "features/tools/agent_desktop_prompts.hpp"

using namespace std::chrono;

namespace {

// The base rules as the model must see them: four lines, 4,555 bytes.
std::string base_rules_of(const std::string& composed) {
    const std::string head = "Tavlinor.Today 2026-12-16 (Wed), UTC+09:00";
    auto end = composed.find("\nBrowser host: ");
    return composed.substr(head.size(), end - head.size());
}

class Zone {
public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace

TEST(SystemPrompt, TodayLineTakesTheLocalDateAndOffset) {
    struct Case {
        const char* zone;
        sys_seconds at;
        const char* line;
    } cases[] = {
        {"UTC", sys_days{year{2026} / 12 / 16} + hours{10}, "2026-12-16 (Wed), UTC+00:00"},
        {"America/New_York", sys_days{year{2026} / 12 / 16} + hours{10}, "2026-12-16 (Wed), UTC-05:00"},
        // 00:30 on 1 January in Seoul is still the old year in UTC.
        {"Asia/Seoul", sys_days{year{2026} / 12 / 31} + hours{15} + minutes{30}, "2027-01-01 (Fri), UTC+09:00"},
        {"America/St_Johns", sys_days{year{2026} / 12 / 15} + hours{20} + minutes{30}, "2026-12-15 (Tue), UTC-03:30"},
    };
    for (const auto& c : cases) {
        Zone zone(c.zone);
        EXPECT_EQ(native_agent::today_line(c.at), c.line) << c.zone;
    }
}

TEST(SystemPrompt, ComposedTextOpensWithDateRulesAndBrowserLine) {
    auto composed = native_agent::compose_native_system_prompt_on("2026-12-16 (Wed), UTC+09:00", "tavlinor-profile",
                                                                  std::nullopt, std::nullopt, false);
    std::string rules = base_rules_of(composed);
    EXPECT_EQ(rules.size(), 4555u);
    EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 3);
    EXPECT_EQ(rules.rfind(".Reply in the user's language.Korean replies:", 0), 0u);
    // The worker's main form splits at this marker: exactly once, at the start of the last line.
    auto marker = rules.find("Workspace:host-root");
    EXPECT_EQ(rules.rfind("\nWorkspace:host-root"), marker - 1);
    EXPECT_EQ(rules.find("Workspace:host-root", marker + 1), std::string::npos);
    EXPECT_TRUE(rules.ends_with("local tool approval.Report failures."));
    EXPECT_TRUE(composed.ends_with("\nBrowser host: tavlinor-profile."));
    EXPECT_EQ(composed.rfind("Tavlinor.Today 2026-12-16 (Wed), UTC+09:00.Reply", 0), 0u);

    // Nothing trimmed: an empty host leaves the bare line.
    auto empty = native_agent::compose_native_system_prompt_on("d", "", std::nullopt, std::nullopt, false);
    EXPECT_TRUE(empty.ends_with("\nBrowser host: ."));
}

TEST(SystemPrompt, NoticesAndPolicyFollowInOrderEachAfterOneLineFeed) {
    const std::string base =
        native_agent::compose_native_system_prompt_on("d", "b", std::nullopt, std::nullopt, false);
    struct Case {
        std::optional<std::string> attachment, image;
        bool policy;
        std::string tail;
    } cases[] = {
        {std::nullopt, "IMG", false, "\nIMG"},
        {"ATT", std::nullopt, false, "\nATT"},
        {"", std::nullopt, false, "\n"},
        {"ATT", "IMG", true,
         "\nATT\nIMG\nHost policy import is unavailable. Do not call tools; explain that saved tool restrictions "
         "need a supported native importer. Text-only replies remain available."},
        {std::nullopt, std::nullopt, true,
         "\nHost policy import is unavailable. Do not call tools; explain that saved tool restrictions need a "
         "supported native importer. Text-only replies remain available."},
    };
    for (const auto& c : cases) {
        auto composed = native_agent::compose_native_system_prompt_on("d", "b", c.attachment, c.image, c.policy);
        EXPECT_EQ(composed, base + c.tail);
    }
}

TEST(SystemPrompt, ComposerReadsTheClockThroughTheDateLine) {
    Zone zone("UTC");
    auto composed = native_agent::compose_native_system_prompt("b", std::nullopt, std::nullopt, false);
    auto today = native_agent::today_line();
    // A run across midnight may see two dates; compare the shape and the date read just after.
    EXPECT_EQ(composed.rfind("Tavlinor.Today " + today.substr(0, 10), 0), 0u);
    EXPECT_EQ(composed.substr(15 + 10, 17), today.substr(10));
}

TEST(SystemPrompt, CompactionDropsOneBlankAfterEachMark) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a. b; c, d", "a.b;c,d"},
        {"a.  b", "a. b"},
        {"a.\nb ,c", "a.\nb ,c"},
        {"a.\tb", "a.\tb"},
        {"plain text", "plain text"},
        {". . .", "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(native_agent::compact_static_prompt(c.in), c.out) << c.in;
}
