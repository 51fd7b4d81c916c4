// The run's review channel as the review families use it: one pending
// approval at a time whatever the family, the allow-or-deny families answered
// by the generic decide, and nothing left pending once a review returns. The
// families' own rules are tested in their features.

#include "core/run/run_record.hpp"
#include "features/apps/api/app_intent_review.hpp"
#include "features/calendars/api/calendar_review.hpp"
#include "features/capture/api/capture_review.hpp"
#include "features/desktop_pointer/api/pointer_review.hpp"
#include "features/images/api/image_edit_review.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using ReviewChannel = RunFixture;

TEST_F(ReviewChannel, AllowOrDenyFamilyThroughTheGenericDecide) {
    using Review = Result<bool> (*)(NativeRun&, Json, base::MonoTime);
    for (Review review : {&native_agent_core::review_visual_transmission, &native_agent_core::review_image_edit,
                          &native_agent_core::review_capture_pdf, &native_agent_core::review_calendar_delete}) {
        for (bool deny : {false, true}) {
            auto r = std::make_shared<NativeRun>("r", RunKind::main);
            auto waiting = start([&] { return review(*r, Json{{"a", 1}}, in(30s)); });
            ASSERT_TRUE(r->decide(pending_id(*r), deny));
            EXPECT_EQ(*waiting.get(), !deny);
            EXPECT_FALSE(has_pending(*r));
        }
    }
    // The media reviews also serve worker runs; the desktop ones do not.
    auto waiting = start([&] { return review_image_edit(*worker, Json::object(), in(30s)); });
    ASSERT_TRUE(worker->decide(pending_id(*worker), false));
    EXPECT_TRUE(*waiting.get());
    EXPECT_EQ(review_visual_transmission(*worker, Json::object(), in(30s)).error(),
              "Native run belongs to a different task surface");
}

TEST_F(ReviewChannel, OneApprovalAtATimeAndTimeoutsLeaveNoneBehind) {
    auto first = start([&] { return review_click(*run, click_payload(), in(30s)); });
    const auto id = pending_id(*run);
    EXPECT_EQ(review_capture_pdf(*run, Json::object(), in(30s)).error(), "Another approval is pending");
    EXPECT_EQ(review_app_intent(*run, in(30s)).error(), "Another approval pending");
    EXPECT_EQ(pending_id(*run), id);
    ASSERT_TRUE(run->decide(id, true));
    EXPECT_EQ(*first.get(), std::nullopt);

    auto next = start([&] { return review_calendar_delete(*run, Json{{"event", "e"}}, in(5s)); });
    ASSERT_TRUE(run->decide(pending_id(*run), false));
    EXPECT_TRUE(*next.get());
}

}  // namespace
}  // namespace run_test
