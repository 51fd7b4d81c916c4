// The semantic-action and window-focus reviews: the decide names the effect,
// phase, nonce and index again, exactly.

#include <optional>
#include <string>
#include <vector>

#include "features/desktop_controls/api/desktop_review.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using DesktopReviews = RunFixture;

TEST_F(DesktopReviews, SemanticEffectMustBeNamedAgain) {
    struct Case {
        Json payload;
        const char* effect;
        bool confirmed;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {{{"semanticAction", "save"}}, "save", true, true},
        {{{"semanticAction", "save"}}, "save", false, false},
        {{{"semanticAction", "save"}}, "quit", true, false},
        {{{"semanticAction", "key:Enter"}, {"key", "Enter"}}, "key:Enter", true, true},
        {{{"semanticAction", "key:Enter"}, {"key", "Tab"}}, "key:Enter", true, false},
        {{{"semanticAction", "key:F5"}, {"key", "F5"}}, "key:F5", true, false},
        {{{"semanticAction", "format_disk"}}, "format_disk", true, false},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_semantic_action(*r, c.payload, in(30s)); });
        const auto id = pending_id(*r);
        EXPECT_EQ(r->decide(id, false).error(), "Visual click requires an exact user-selected point approval");
        auto decided = decide_semantic(*r, id, c.effect, c.confirmed);
        if (c.allowed) {
            ASSERT_TRUE(decided) << c.effect;
            EXPECT_TRUE(*review.get());
        } else {
            EXPECT_EQ(decided.error(), "Exact fresh effect approval required") << c.effect;
            ASSERT_TRUE(r->decide(id, true));
            EXPECT_FALSE(*review.get());
        }
    }
}

TEST_F(DesktopReviews, WindowFocusPhasesAndIndexes) {
    auto focus = [&](NativeRun& r, const char* phase, int windows) {
        return post(r, "window_focus_local",
                    Json{{"phase", phase}, {"nonce", "n1"}, {"payload", {{"windows", std::vector<int>(windows, 0)}}}},
                    in(30s));
    };
    struct Case {
        const char* phase;
        int windows;
        std::optional<std::uint64_t> index;
        const char* error;
        std::uint64_t selected;
    };
    const std::vector<Case> cases = {
        {"read", 0, 1, "No index accepted for this consent phase", 0},
        {"read", 0, std::nullopt, nullptr, 0},
        {"effect", 0, std::nullopt, nullptr, 0},
        {"choose", 16, std::nullopt, "Exact index required", 0},
        {"choose", 16, 15, nullptr, 15},
        {"choose", 16, 16, "Unknown local window index", 0},
        {"choose", 17, 0, "Unknown local window index", 0},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        const auto id = focus(*r, c.phase, c.windows);
        EXPECT_EQ(decide_window_focus(*r, id, c.phase, "other", c.index, true).error(),
                  "Exact window phase/nonce consent required");
        auto decided = decide_window_focus(*r, id, c.phase, "n1", c.index, true);
        if (c.error) {
            EXPECT_EQ(decided.error(), c.error) << c.phase << c.windows;
        } else {
            ASSERT_TRUE(decided) << decided.error();
            EXPECT_EQ(pending_approval(*r)["selectedIndex"], c.selected);
        }
    }
    // A cancel withdraws a pending window review at once.
    focus(*run, "read", 0);
    run->request_cancel();
    EXPECT_FALSE(has_pending(*run));
    EXPECT_EQ(decide_window_focus(*run, "x", "read", "n1", std::nullopt, true).error(), "Native run cancelled");
}

}  // namespace
}  // namespace run_test
