#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "features/clipboard/api/clipboard_write.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "support/child_process.hpp"

namespace cb = platform::clipboard;
using namespace std::chrono_literals;

namespace {

// A private X server for the test: the clipboard of another display than the
// user's. Two connections to it play two applications.
class X11Clipboard : public ::testing::Test {
protected:
    std::unique_ptr<test_support::ChildProcess> server;
    std::string display;

    void SetUp() override {
        server = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
            "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x24"});
        auto number = server->read_line(30s);
        ASSERT_TRUE(number && !number->empty()) << "Xvfb did not report its display";
        display = ":" + *number;
    }
    void TearDown() override { cb::install(nullptr); }

    std::shared_ptr<cb::Pasteboard> open() {
        auto board = cb::open_x11(display);
        EXPECT_TRUE(board) << board.error();
        return board ? *board : nullptr;
    }
    static std::optional<std::string> text_of(cb::Pasteboard& board) {
        auto read = board.read_text(65'536);
        EXPECT_TRUE(read) << read.error();
        return read ? read->text : std::nullopt;
    }
};

TEST_F(X11Clipboard, AnotherApplicationSeesWhatWasClearedAndSet) {
    auto ours = open();
    auto theirs = open();
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(text_of(*theirs), std::nullopt);  // nobody owns the clipboard yet

    auto write = ours->prepare();
    ASSERT_TRUE(write) << write.error();
    (*write)->clear();
    EXPECT_EQ(text_of(*theirs), std::nullopt);  // owned, but nothing on offer
    const std::string text = "Grüße, 東京 🎉\nline two\t end";
    EXPECT_TRUE((*write)->set(text));
    EXPECT_EQ(text_of(*theirs), text);
    EXPECT_EQ(text_of(*ours), text);

    auto short_read = theirs->read_text(10);
    ASSERT_TRUE(short_read) << short_read.error();
    EXPECT_TRUE(short_read->too_long);
    EXPECT_EQ(short_read->text, std::nullopt);

    // The other application takes the clipboard over: ours now reads its text.
    auto their_write = theirs->prepare();
    ASSERT_TRUE(their_write);
    EXPECT_TRUE((*their_write)->set("from them"));
    EXPECT_EQ(text_of(*ours), "from them");
}

TEST_F(X11Clipboard, TheOneShotWriteLandsOnTheDisplaysClipboard) {
    auto ours = open();
    auto theirs = open();
    ASSERT_TRUE(ours && theirs);
    cb::install(ours);
    std::atomic<bool> cancel{false};
    auto report = native_clipboard_write_platform::write_once("approved text", cancel, base::mono_now() + 10s,
                                                              [] { return true; });
    EXPECT_EQ(report.stage, "written");
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(text_of(*theirs), "approved text");
}

TEST(X11ClipboardOpen, AMissingDisplayIsAnError) {
    auto board = cb::open_x11(":65000");
    ASSERT_FALSE(board);
    EXPECT_EQ(board.error(), "Clipboard display unavailable");
}

}  // namespace
