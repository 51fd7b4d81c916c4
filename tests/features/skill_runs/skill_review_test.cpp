// The saved-skill step reviews, phase by phase, and the private skill recovery.

#include <optional>
#include <string>
#include <vector>

#include "features/skill_runs/api/skill_review.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using SkillReviews = RunFixture;

TEST_F(SkillReviews, SkillLocalPhases) {
    EXPECT_EQ(review_skill_local(*run, "click", Json{{"localOnly", true}}, 1, in(30s)).error(),
              "Invalid bounded local skill review");
    EXPECT_EQ(review_skill_local(*run, "effect", Json::object(), 1, in(30s)).error(),
              "Invalid bounded local skill review");
    const std::string png = "data:image/png;base64,AAAA";
    for (int width : {0, 8193}) {
        Json obs{{"localOnly", true}, {"dataUrl", png}, {"identity", 1}, {"width", width}, {"height", 10}};
        EXPECT_EQ(review_skill_local(*run, "observation", obs, 1, in(30s)).error(),
                  "Actual current observation required");
    }

    struct Case {
        const char* phase;
        Json args;
        std::optional<Json> choice;
        const char* error;  // nullptr: approved, the review returns `choice` (or {"approved": true})
    };
    const Json scroll{{"localOnly", true}, {"kind", "Scroll"}, {"axis", "vertical"}};
    const Json url{{"localOnly", true}, {"kind", "Url"}, {"tabs", {1, 2, 3}}};
    const std::vector<Case> cases = {
        {"select", scroll, Json{{"kind", "scroll"}, {"steps", 1}, {"direction", "left"}},
         "Exact current scroll axis/direction and single request required"},
        {"select", scroll, Json{{"kind", "scroll"}, {"steps", 1}, {"direction", "up"}}, nullptr},
        {"select", url, Json{{"kind", "url"}, {"index", 3}, {"destination", "https://a"}},
         "Exact current tab and destination required"},
        {"select", url, Json{{"kind", "url"}, {"index", "1"}, {"destination", "https://a"}},
         "Exact current tab index required"},
        {"select", url, Json{{"kind", "url"}, {"index", 2}, {"destination", "https://a"}}, nullptr},
        {"select", Json{{"localOnly", true}, {"kind", "App"}}, Json{{"kind", "app"}, {"launch_new", true}}, nullptr},
        {"effect", Json{{"localOnly", true}}, Json{{"x", 1}}, "Effect/observation cannot carry replacement arguments"},
        {"effect", Json{{"localOnly", true}}, std::nullopt, nullptr},
        {"input", Json{{"localOnly", true}, {"kind", "FreshInput"}}, Json{{"kind", "fresh_input"}, {"text", ""}},
         "Fresh nonempty plain text<=4096 UTF8 bytes required; no extra arguments"},
        {"input", Json{{"localOnly", true}, {"kind", "FreshInput"}}, Json{{"kind", "fresh_input"}, {"text", "hi"}},
         nullptr},
        {"point",
         Json{{"localOnly", true}, {"kind", "LeftClick"}, {"identity", {{"geometry", geometry(10, 10, 100, 100)}}}},
         Json{{"kind", "point"}, {"x", 50}, {"y", 50}}, nullptr},
        {"point", Json{{"localOnly", true}, {"kind", "LeftClick"}}, std::nullopt, "Fresh point required"},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_skill_local(*r, c.phase, c.args, 3, in(30s)); });
        const auto id = pending_id(*r);
        EXPECT_EQ(decide_skill_local(*r, id, 2, c.phase, c.choice, true).error(),
                  "Exact current skill step/phase approval required");
        EXPECT_EQ(decide_skill_local(*r, id, 3, c.phase, c.choice, false).error(),
                  "Exact current skill step/phase approval required");
        auto decided = decide_skill_local(*r, id, 3, c.phase, c.choice, true);
        if (c.error) {
            EXPECT_EQ(decided.error(), c.error) << c.phase;
            ASSERT_TRUE(r->decide(id, true));
            EXPECT_EQ(*review.get(), std::nullopt);
        } else {
            ASSERT_TRUE(decided) << c.phase << ": " << decided.error();
            const Json expected = c.choice ? *c.choice : Json{{"approved", true}};
            EXPECT_EQ(**review.get(), expected);
        }
    }

    // The deadline is cut to 300 s.
    auto long_review = start([&] { return review_skill_local(*run, "effect", Json{{"localOnly", true}}, 1, in(10min)); });
    manual->advance(300s);
    EXPECT_EQ(long_review.get().error(), "Native execution deadline expired");
}

TEST_F(SkillReviews, PrivateSkillRecoveryMetadata) {
    EXPECT_EQ(*get_private_skill_recovery(*run), nullptr);
    EXPECT_EQ(set_private_skill_recovery(*run, 9, "/b", "planned").error(), "Invalid private recovery metadata");
    ASSERT_TRUE(set_private_skill_recovery(*run, 2, "/backup", "planned"));
    EXPECT_EQ((*get_private_skill_recovery(*run))["state"], "planned");
    EXPECT_EQ(get_private_skill_recovery(*worker).error(), "Native run belongs to a different task surface");
}

}  // namespace
}  // namespace run_test
