// The created-file reveal and local-file reviews: bounded private choices,
// the exact phase and nonce, a selection only where the phase takes one.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "features/calendars/api/calendar_review.hpp"
#include "features/workspace_files/api/file_reviews.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using FileReviews = RunFixture;

TEST_F(FileReviews, CreatedRevealChoicesAndSelection) {
    auto choice = [&](std::string nonce, std::string run_id) { return Json{{"nonce", nonce}, {"runId", run_id}}; };
    const std::vector<std::vector<Json>> invalid = {
        std::vector<Json>(9, choice("n", run->id)),
        {choice("", run->id)},
        {choice("n", "other-run")},
        {Json{{"nonce", "n"}, {"runId", run->id}, {"pad", std::string(65'536, 'x')}}},
        {},
    };
    for (const auto& choices : invalid)
        EXPECT_EQ(review_created_reveal(*run, choices, in(30s)).error(), "Invalid private reveal choices");
    EXPECT_FALSE(has_pending(*run));

    const std::vector<Json> choices = {choice("a", run->id), choice("b", run->id)};
    auto review = start([&] { return review_created_reveal(*run, choices, in(30s)); });
    const auto id = pending_id(*run);
    for (auto [index, nonce, consent] : {std::tuple{1, "b", false}, {2, "b", true}, {1, "a", true}})
        EXPECT_EQ(decide_created_reveal(*run, id, index, nonce, consent).error(),
                  "Exact local result selection and fresh consent required");
    EXPECT_EQ(review_calendar_delete(*run, Json::object(), in(30s)).error(), "Another approval is pending");
    ASSERT_TRUE(decide_created_reveal(*run, id, 1, "b", true));
    auto selection = **review.get();
    EXPECT_EQ(selection.index, 1u);
    EXPECT_EQ(selection.nonce, "b");

    auto timed = start([&] { return review_created_reveal(*run, choices, in(5s)); });
    manual->advance(5s);
    EXPECT_EQ(timed.get().error(), "Native execution deadline expired");
    EXPECT_FALSE(has_pending(*run));
}

TEST_F(FileReviews, LocalFilePhases) {
    EXPECT_EQ(review_local_file(*run, "open_document_local", Json{{"nonce", "n"}, {"phase", "open"}}, in(30s)).error(),
              "Invalid private file review");
    Json big{{"nonce", "n"}, {"phase", "select"}, {"pad", ""}};
    big["pad"] = std::string(16'385 - big.dump().size(), 'x');
    EXPECT_EQ(review_local_file(*run, "open_document_local", big, in(30s)).error(), "Invalid private file review");

    auto select = start(
        [&] { return review_local_file(*run, "open_document_local", Json{{"nonce", "s1"}, {"phase", "select"}}, in(30s)); });
    auto id = pending_id(*run);
    struct Case {
        std::optional<Json> choice;
        const char* error;
    };
    const std::vector<Case> refusals = {
        {std::nullopt, "Private user path required"},
        {Json{{"folder", "desktop"}, {"path", "a.txt"}}, "Invalid local file choice"},
        {Json{{"folder", "documents"}}, "Exact folder/path choice required"},
        {Json("a.txt"), "Local choice required"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(decide_local_file(*run, "open_document_local", id, "select", "s1", c.choice, true).error(), c.error);
    EXPECT_EQ(decide_local_file(*run, "reveal_existing_local", id, "select", "s1", std::nullopt, true).error(),
              "Exact current local file phase/nonce approval required");
    const Json chosen{{"folder", "documents"}, {"path", "a.txt"}};
    ASSERT_TRUE(decide_local_file(*run, "open_document_local", id, "select", "s1", chosen, true));
    EXPECT_EQ(**select.get(), chosen);

    auto effect = start(
        [&] { return review_local_file(*run, "open_document_local", Json{{"nonce", "e1"}, {"phase", "effect"}}, in(30s)); });
    id = pending_id(*run);
    EXPECT_EQ(decide_local_file(*run, "open_document_local", id, "effect", "s1", std::nullopt, true).error(),
              "Exact current local file phase/nonce approval required");
    EXPECT_EQ(decide_local_file(*run, "open_document_local", id, "effect", "e1", chosen, true).error(),
              "Effect cannot replace the selected file");
    ASSERT_TRUE(decide_local_file(*run, "open_document_local", id, "effect", "e1", std::nullopt, true));
    EXPECT_EQ(**effect.get(), (Json{{"nonce", "e1"}}));

    auto cancelled = start(
        [&] { return review_local_file(*run, "reveal_existing_local", Json{{"nonce", "c"}, {"phase", "select"}}, in(30s)); });
    run->request_cancel();
    EXPECT_FALSE(cancelled.get());
    EXPECT_FALSE(has_pending(*run));
}

}  // namespace
}  // namespace run_test
