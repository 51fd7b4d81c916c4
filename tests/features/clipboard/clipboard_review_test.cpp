// The clipboard reviews: import only for the run that asked for it, write and
// selected-text copy bounded, every decide naming its phase and nonce exactly.

#include <string>

#include "features/clipboard/api/clipboard_review.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using ClipboardReviews = RunFixture;

TEST_F(ClipboardReviews, ClipboardImportNeedsTheRunsRequestAndExactPhase) {
    const Json read{{"phase", "read"}, {"nonce", "n1"}};
    EXPECT_EQ(review_clipboard(*run, read, in(30s)).error(), "Invalid private clipboard review");
    ASSERT_TRUE(set_clipboard_requested(*run));
    EXPECT_EQ(set_clipboard_requested(*run).error(), "Clipboard already requested");
    EXPECT_EQ(set_clipboard_requested(*worker).error(), "Native run belongs to a different task surface");
    EXPECT_EQ(review_clipboard(*run, Json{{"phase", "write"}, {"nonce", "n1"}}, in(30s)).error(),
              "Invalid private clipboard review");

    auto review = start([&] { return review_clipboard(*run, read, in(30s)); });
    const auto id = pending_id(*run);
    EXPECT_EQ(decide_clipboard(*run, id, "send", "n1", true).error(),
              "Exact clipboard phase/nonce/content/recipient approval required");
    EXPECT_EQ(decide_clipboard(*run, id, "read", "n2", true).error(),
              "Exact clipboard phase/nonce/content/recipient approval required");
    ASSERT_TRUE(decide_clipboard(*run, id, "read", "n1", true));
    EXPECT_TRUE(*review.get());

    auto other = std::make_shared<NativeRun>("o", RunKind::main);
    const auto oid = post(*other, "clipboard_main_local", read, in(30s));
    EXPECT_EQ(decide_clipboard(*other, oid, "read", "n1", true).error(),
              "Exact clipboard phase/nonce/content/recipient approval required");
}

TEST_F(ClipboardReviews, ClipboardWriteAndSelectedTextCopy) {
    struct Case {
        std::size_t size;
        bool ok;
    };
    for (const Case& c : {Case{0, false}, Case{16'385, false}, Case{16'384, true}}) {
        const Json payload{{"nonce", "n"}, {"text", std::string(c.size, 'a')}};
        if (!c.ok) {
            EXPECT_EQ(review_clipboard_write(*run, payload, in(30s)).error(), "Invalid exact clipboard preview");
            continue;
        }
        auto review = start([&] { return review_clipboard_write(*run, payload, in(30s)); });
        ASSERT_TRUE(decide_clipboard_write(*run, pending_id(*run), "n", true));
        EXPECT_TRUE(*review.get());
    }

    EXPECT_EQ(review_selected_text_copy(*run, "effect", Json{{"nonce", "n"}, {"text", ""}}, in(30s)).error(),
              "Exact immutable captured text required");
    EXPECT_EQ(review_selected_text_copy(*run, "write", Json{{"nonce", "n"}}, in(30s)).error(),
              "Invalid private copy review");
    auto copy = start([&] { return review_selected_text_copy(*run, "read", Json{{"nonce", "n"}}, in(30s)); });
    EXPECT_EQ(pending_approval(*run)["args"]["phase"], "read");
    EXPECT_EQ(decide_selected_text_copy(*run, pending_id(*run), "effect", "n", true).error(),
              "Exact current copy phase and nonce approval required");
    ASSERT_TRUE(decide_selected_text_copy(*run, pending_id(*run), "read", "n", true));
    EXPECT_TRUE(*copy.get());

    // A cancelled run refuses the clipboard write with its own combined text.
    const auto id = post(*run, "clipboard_write_local", Json{{"nonce", "n"}, {"text", "t"}}, in(30s));
    run->request_cancel();
    EXPECT_EQ(decide_clipboard_write(*run, id, "n", true).error(), "Exact fresh clipboard replacement consent required");
}

}  // namespace
}  // namespace run_test
