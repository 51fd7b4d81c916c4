// The private tab selection review: a bounded local list, an exact index.

#include <vector>

#include "features/browser_tabs/api/tab_selection_review.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using TabSelectionReview = RunFixture;

TEST_F(TabSelectionReview, TabSelectionListIsBoundedAndTheIndexExact) {
    struct TabCase {
        Json payload;
        bool valid;
    };
    auto tabs = [](int n) { return Json(std::vector<Json>(n, Json{{"title", "t"}})); };
    const std::vector<TabCase> cases = {
        {{{"localOnly", true}, {"tabs", tabs(33)}}, false},
        {{{"localOnly", true}, {"tabs", tabs(0)}}, false},
        {{{"tabs", tabs(3)}}, false},
        {{{"localOnly", true}, {"tabs", tabs(32)}}, true},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        if (!c.valid) {
            EXPECT_EQ(review_tab_selection(*r, c.payload, in(30s)).error(), "Invalid bounded private tab list");
            continue;
        }
        auto review = start([&] { return review_tab_selection(*r, c.payload, in(30s)); });
        const auto id = pending_id(*r);
        EXPECT_EQ(decide_tab_selection(*r, id, 32, true).error(), "Exact fresh local tab selection required");
        ASSERT_TRUE(decide_tab_selection(*r, id, 31, true));
        EXPECT_EQ(**review.get(), 31u);
    }
}

}  // namespace
}  // namespace run_test
