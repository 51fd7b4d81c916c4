// The document viewer's reviews.

#include "features/documents/api/viewer_review.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using ViewerReview = RunFixture;

TEST_F(ViewerReview, ViewerReviewTimesOutAndRefusesUnknownKinds) {
    auto viewer = start([&] { return review_document_viewer(*run, "document_viewer_save_local", Json{}, in(5s)); });
    manual->advance(5s);
    EXPECT_EQ(viewer.get().error(), "Native approval timed out");
    EXPECT_FALSE(has_pending(*run));
    EXPECT_EQ(review_document_viewer(*run, "document_viewer_print_local", Json{}, in(5s)).error(),
              "Unknown viewer approval");
}

}  // namespace
}  // namespace run_test
