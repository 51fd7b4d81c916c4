// The click and drag reviews: the decide must name the reviewed point, button
// or endpoints exactly; a failed decide leaves the review waiting; nothing is
// left pending on any way out.

#include <string>
#include <vector>

#include "features/desktop_pointer/api/pointer_review.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using native_agent_core::Point;

using PointerReviews = RunFixture;

TEST_F(PointerReviews, ClickPointMustLieStrictlyInsideTheReviewedWindow) {
    struct Case {
        std::uint32_t x, y;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {100, 150, "Select a point inside the reviewed current window"},
        {299, 150, "Select a point inside the reviewed current window"},
        {150, 100, "Select a point inside the reviewed current window"},
        {150, 299, "Select a point inside the reviewed current window"},
        {101, 150, nullptr},
        {298, 298, nullptr},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_click(*r, click_payload(), in(30s)); });
        const auto id = pending_id(*r);
        auto decided = decide_click_button(*r, id, c.x, c.y, "left");
        if (c.error) {
            EXPECT_EQ(decided.error(), c.error) << c.x << "," << c.y;
            r->request_cancel();
            EXPECT_EQ(review.get().error(), "Native run cancelled");
        } else {
            ASSERT_TRUE(decided) << decided.error();
            EXPECT_EQ(**review.get(), (Point{c.x, c.y}));
        }
        EXPECT_FALSE(has_pending(*r));
    }
}

TEST_F(PointerReviews, ClickDecideRefusals) {
    struct Case {
        const char* name;
        Json payload;
        std::uint32_t x, y;
        const char* button;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"double needs double", click_payload({{"action", "double"}}), 150, 150, "left",
         "Exact reviewed mouse button required"},
        {"left for right-click", click_payload({{"button", "right"}, {"proposedPoint", {150, 150}}}), 150, 150, "left",
         "Exact reviewed mouse button required"},
        {"proposal is exact", click_payload({{"proposedPoint", {150, 150}}}), 151, 150, "left",
         "Exact reviewed model suggestion required; no coordinate replacement"},
        {"geometry missing", Json{{"action", "click"}}, 150, 150, "left", "Invalid visual geometry"},
        {"point beyond frame", click_payload({{"identity", {{"geometry", geometry(100, 100, 300, 300, 120, 800)}}}}),
         150, 150, "left", "Select a point inside the reviewed current window"},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_click(*r, c.payload, in(30s)); });
        EXPECT_EQ(decide_click_button(*r, pending_id(*r), c.x, c.y, c.button).error(), c.error) << c.name;
        EXPECT_TRUE(has_pending(*r)) << c.name;  // a failed decide leaves the review waiting
        ASSERT_TRUE(r->decide(pending_id(*r), true));
        EXPECT_EQ(*review.get(), std::nullopt) << c.name;
    }
    // Double click named "double" succeeds.
    auto r = std::make_shared<NativeRun>("r", RunKind::main);
    auto review = start([&] { return review_click(*r, click_payload({{"action", "double"}}), in(30s)); });
    ASSERT_TRUE(decide_click_button(*r, pending_id(*r), 150, 150, "double"));
    EXPECT_EQ(**review.get(), (Point{150, 150}));
}

TEST_F(PointerReviews, ClickReviewRefusalsBeforePosting) {
    EXPECT_EQ(review_click(*run, click_payload({{"action", "drag"}, {"proposedPoint", {1, 1}}}), in(5s)).error(),
              "Drag needs both reviewed suggestions");
    EXPECT_EQ(review_click(*run, click_payload({{"button", "right"}}), in(5s)).error(),
              "Right-click requires a separately approved current-frame suggestion");
    EXPECT_EQ(review_click(*worker, click_payload(), in(5s)).error(), "Native run belongs to a different task surface");
    EXPECT_FALSE(has_pending(*run));
}

TEST_F(PointerReviews, SecondClickDecideIsStaleThenGone) {
    auto review = start([&] { return review_click(*run, click_payload(), in(30s)); });
    const auto id = pending_id(*run);
    ASSERT_TRUE(decide_click_button(*run, id, 150, 150, "left"));
    // The review may or may not have collected the first answer yet.
    auto second = decide_click_button(*run, id, 160, 160, "left");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error() == "Stale or consumed visual review" || second.error() == "No visual review");
    EXPECT_EQ(**review.get(), (Point{150, 150}));
    EXPECT_EQ(decide_click_button(*run, id, 160, 160, "left").error(), "No visual review");
}

TEST_F(PointerReviews, ClickReviewTimesOutAndLeavesNothing) {
    auto review = start([&] { return review_click(*run, click_payload(), in(5s)); });
    manual->advance(5s);
    EXPECT_EQ(review.get().error(), "Native execution deadline expired");
    EXPECT_FALSE(has_pending(*run));
}

TEST_F(PointerReviews, DragEndpointsAndGeometry) {
    auto drag = [](Json geo) {
        return Json{{"action", "drag"},
                    {"proposedPoint", {150, 150}},
                    {"proposedEnd", {200, 200}},
                    {"identity", {{"geometry", geo}}}};
    };
    struct Case {
        const char* name;
        Json payload;
        Point start, end;
        const char* error;
    };
    Json same = drag(geometry(100, 100, 300, 300));
    same["proposedEnd"] = {150, 150};
    const std::vector<Case> cases = {
        {"other endpoints", drag(geometry(100, 100, 300, 300)), {150, 150}, {201, 200},
         "Exact reviewed drag endpoints required"},
        {"identical", same, {150, 150}, {150, 150}, "Invalid drag geometry or identical endpoints"},
        {"too wide", drag(geometry(100, 100, 300, 300, 8193, 100)), {150, 150}, {200, 200},
         "Invalid drag geometry or identical endpoints"},
        {"too many pixels", drag(geometry(100, 100, 300, 300, 4001, 4000)), {150, 150}, {200, 200},
         "Invalid drag geometry or identical endpoints"},
        {"end outside window", drag(geometry(100, 100, 190, 300)), {150, 150}, {200, 200},
         "Exact endpoints must remain strictly inside reviewed window"},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_click(*r, c.payload, in(30s)); });
        EXPECT_EQ(decide_drag(*r, pending_id(*r), c.start, c.end).error(), c.error) << c.name;
        r->request_cancel();
        EXPECT_FALSE(review.get());
    }
    auto review = start([&] { return review_click(*run, drag(geometry(100, 100, 300, 300)), in(30s)); });
    EXPECT_EQ(decide_click_button(*run, pending_id(*run), 150, 150, "left").error(), "Stale or consumed visual review");
    ASSERT_TRUE(decide_drag(*run, pending_id(*run), {150, 150}, {200, 200}));
    EXPECT_EQ(**review.get(), (Point{150, 150}));
}

TEST_F(PointerReviews, DesktopContinuationIsTakenOnceForItsOwnAction) {
    EXPECT_EQ(*take_desktop_continuation(*run, "window_focus"), false);
    {
        auto guard = run->extension<native_agent_core::DesktopContinuation>().next.lock();
        guard->get() = std::pair{std::string("window_focus"), in(5s)};
    }
    EXPECT_EQ(*take_desktop_continuation(*run, "window_focus"), true);
    EXPECT_EQ(*take_desktop_continuation(*run, "window_focus"), false);
    {
        auto guard = run->extension<native_agent_core::DesktopContinuation>().next.lock();
        guard->get() = std::pair{std::string("window_focus"), in(5s)};
    }
    EXPECT_EQ(take_desktop_continuation(*run, "clipboard_write").error(),
              "Fresh continuation observation expired or differs from action");
    EXPECT_EQ(*take_desktop_continuation(*run, "window_focus"), false);
}

}  // namespace
}  // namespace run_test
