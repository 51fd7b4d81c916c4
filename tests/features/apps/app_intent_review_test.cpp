// The app-intent review: the decide must carry the fresh choice and the scope confirmation.

#include "features/apps/api/app_intent_review.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using AppIntentReview = RunFixture;

TEST_F(AppIntentReview, AppIntentNeedsTheExactFreshChoice) {
    auto intent = start([&] { return review_app_intent(*run, in(30s)); });
    const auto id = pending_id(*run);
    EXPECT_EQ(pending_approval(*run)["args"]["appIntentOnly"], true);
    EXPECT_EQ(decide_app_intent(*run, id, true, false).error(), "Exact fresh local app intent required");
    ASSERT_TRUE(decide_app_intent(*run, id, false, true));
    EXPECT_EQ(**intent.get(), false);
}

}  // namespace
}  // namespace run_test
