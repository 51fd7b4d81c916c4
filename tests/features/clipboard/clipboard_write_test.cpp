#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "features/clipboard/api/clipboard_write.hpp"
#include "platform/clipboard/clipboard.hpp"

namespace cw = native_clipboard_write;
namespace cwp = native_clipboard_write_platform;
namespace cb = platform::clipboard;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRule = "Nonempty plain UTF8 text <=16KiB without control characters required";

TEST(ClipboardWriteText, TheRuleAdmitsPlainTextUpTo16KiBAndTabLineBreaksOnly) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"16384 bytes", std::string(16'384, 'a'), true},
        {"16385 bytes", std::string(16'385, 'a'), false},
        {"empty", "", false},
        {"tab, line feed, carriage return", "a\tb\nc\rd", true},
        {"multi-byte letters", "Grüße, 東京 🎉", true},
        {"NUL", std::string("a\0b", 3), false},
        {"ESC", "a\x1b[0m", false},
        {"DEL", "a\x7f", false},
        {"C1 NEL (U+0085)", "a\xc2\x85", false},
        {"broken UTF-8", "a\xc3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto checked = cw::validate(c.text);
        EXPECT_EQ(checked.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(checked.error(), kRule);
        }
    }
}

TEST(ClipboardWriteReview, SummaryShowsTheExactTextAndItsWarnings) {
    base::ScopedManualClock manual;
    EXPECT_EQ(cw::Review::create("", "a", "b").error(), "Host binding required");
    EXPECT_EQ(cw::Review::create(std::string(129, 'r'), "a", "b").error(), "Host binding required");
    EXPECT_EQ(cw::Review::create("run", "a", "").error(), "Host binding required");
    EXPECT_EQ(cw::Review::create("run", "", "b").error(), kRule);

    auto review = *cw::Review::create("run-1", "hello", "binding");
    manual->advance(1500ms);
    auto s = review.summary();
    EXPECT_EQ(s.size(), 11u);
    EXPECT_EQ(s["runId"], "run-1");
    EXPECT_EQ(s["nonce"].get<std::string>().size(), 36u);
    EXPECT_EQ(s["text"], "hello");
    EXPECT_EQ(s["bytes"], 5);
    EXPECT_EQ(s["sha256"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(s["remainingSeconds"], 118);
    EXPECT_EQ(s["recipient"], "System clipboard; other apps, clipboard managers and OS/device sync may access it");
    EXPECT_EQ(s["warning"],
              "This replaces the SYSTEM clipboard, including previous formats. Other applications, clipboard managers "
              "and OS/device synchronization may read or retain this exact text. No previous content is read or "
              "backed up. No paste, restore, confidentiality or undo is promised. Failure after clearing may leave it "
              "empty or changed. No automatic retry. Do not approve secrets or sensitive information unless you "
              "intend this exposure.");
    EXPECT_EQ(s["pasteAuthorized"], false);
    EXPECT_EQ(s["previousContentRead"], false);
    EXPECT_EQ(s["automaticRetry"], false);
    manual->advance(200s);
    EXPECT_EQ(review.summary()["remainingSeconds"], 0);
}

TEST(ClipboardWriteReview, TakeNeedsEveryExactPartAndSucceedsOnce) {
    base::ScopedManualClock manual;
    std::atomic<bool> down{false}, raised{true};
    constexpr const char* kExact = "Exact current write review required; no effect";
    auto review = *cw::Review::create("run-1", "hello", "binding");
    const std::string nonce = review.summary()["nonce"];

    EXPECT_EQ(review.take("run-2", nonce, true, "binding", down).error(), kExact);
    EXPECT_EQ(review.take("run-1", nonce.substr(1), true, "binding", down).error(), kExact);
    EXPECT_EQ(review.take("run-1", nonce, false, "binding", down).error(), kExact);
    EXPECT_EQ(review.take("run-1", nonce, true, "other", down).error(), kExact);
    EXPECT_EQ(review.take("run-1", nonce, true, "binding", raised).error(), kExact);
    // None of the refusals used the review up.
    EXPECT_EQ(*review.take("run-1", nonce, true, "binding", down), "hello");
    EXPECT_EQ(review.take("run-1", nonce, true, "binding", down).error(), kExact);
    EXPECT_EQ(review.summary()["nonce"], "");

    auto late = *cw::Review::create("run-1", "hello", "binding");
    const std::string late_nonce = late.summary()["nonce"];
    manual->advance(120s);
    EXPECT_EQ(late.take("run-1", late_nonce, true, "binding", down).error(), kExact);
}

// The write step against the simulated clipboard, with a check that answers
// from a script of its calls.
class WriteOnce : public ::testing::Test {
protected:
    std::shared_ptr<cb::SimulatedPasteboard> board = cb::simulated();
    std::atomic<bool> cancel{false};
    base::MonoTime deadline = base::mono_now() + 10s;
    int calls = 0;

    void SetUp() override {
        board->script({});
        board->set_text("before");
    }
    void TearDown() override {
        board->script({});
        board->set_text(std::nullopt);
    }
    // A check that fails on the listed calls (1-based).
    std::function<bool()> failing_on(std::vector<int> f) {
        return [this, f] {
            ++calls;
            return std::find(f.begin(), f.end(), calls) == f.end();
        };
    }
};

TEST_F(WriteOnce, EachStageReportsHowFarTheWriteGot) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<int> failing_checks;
        bool unavailable, set_fails;
        const char* stage;
        bool ok, changed;
        std::optional<std::string> after;
        int checks;
    };
    const Case cases[] = {
        {"written", "new text", {}, false, false, "written", true, true, "new text", 4},
        {"invalid text", "a\x1b", {}, false, false, "invalid_text", false, false, "before", 0},
        {"revoked before prepare", "x", {1}, false, false, "cancelled_expired_or_revoked_before_prepare", false, false,
         "before", 1},
        {"prepare failed", "x", {}, true, false, "prepare_failed", false, false, "before", 1},
        {"revoked before clear", "x", {2}, false, false, "cancelled_expired_or_revoked_before_clear", false, false, "before",
         2},
        {"revoked after clear, passing again at the end", "x", {3}, false, false, "cancelled_expired_or_revoked_after_clear",
         false, true, std::nullopt, 4},
        {"set failed", "x", {}, false, true, "set_failed", false, true, std::nullopt, 4},
        {"revoked after the effect", "x", {4}, false, false, "cancelled_expired_or_revoked_after_effect", false, true, "x", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board->script({.unavailable = c.unavailable, .set_fails = c.set_fails});
        board->set_text("before");
        calls = 0;
        auto report = cwp::write_once(c.text, cancel, deadline, failing_on(c.failing_checks));
        EXPECT_EQ(report.stage, c.stage);
        EXPECT_EQ(report.ok, c.ok);
        EXPECT_EQ(report.may_have_changed, c.changed);
        EXPECT_FALSE(report.cleanup_uncertain);
        board->script({});
        EXPECT_EQ(board->text(), c.after);
        EXPECT_EQ(calls, c.checks);
    }
}

TEST_F(WriteOnce, ACancelBetweenClearingAndSettingEndsAfterTheEffect) {
    board->script({.on_clear = [this] { cancel.store(true); }});
    auto report = cwp::write_once("x", cancel, deadline, [] { return true; });
    EXPECT_EQ(report.stage, "cancelled_expired_or_revoked_after_effect");
    EXPECT_FALSE(report.ok);
    EXPECT_TRUE(report.may_have_changed);
    EXPECT_EQ(board->text(), std::nullopt);  // cleared, never set
}

TEST_F(WriteOnce, APassedDeadlineOrARaisedCancelWritesNothing) {
    base::ScopedManualClock manual;
    const auto clears = board->clears();
    auto soon = base::mono_now() + 1s;
    manual->advance(1s);
    EXPECT_EQ(cwp::write_once("x", cancel, soon, [] { return true; }).stage,
              "cancelled_expired_or_revoked_before_prepare");
    std::atomic<bool> raised{true};
    EXPECT_EQ(cwp::write_once("x", raised, base::mono_now() + 1s, [] { return true; }).stage,
              "cancelled_expired_or_revoked_before_prepare");
    EXPECT_EQ(board->text(), "before");
    EXPECT_EQ(board->clears(), clears);
}

}  // namespace
