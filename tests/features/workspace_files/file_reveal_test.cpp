#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/workspace_files/api/created_file_reveal_platform.hpp"
#include "features/workspace_files/api/existing_file_reveal.hpp"
#include "platform/file_manager/file_manager.hpp"

namespace {

using nlohmann::json;
namespace reveal = native_existing_file_reveal;
namespace fm = platform::file_manager;

TEST(ExistingFileReveal, OnlyAnEmptyObjectIsAccepted) {
    EXPECT_TRUE(reveal::request(json::object()));
    for (const json& args : {json{{"path", "a.txt"}}, json::array(), json("a.txt"), json(nullptr)})
        EXPECT_EQ(reveal::request(args).error(), "reveal_existing_file accepts {} only; user selects path locally")
            << args.dump();
}

TEST(ExistingFileReveal, TheEffectIsConsumedOnceWithItsOwnNonceBeforeItsDeadline) {
    std::atomic<bool> cancel{false};
    const auto far = file_text::now() + std::chrono::hours(1);
    auto effect = reveal::Effect::create(far);
    EXPECT_TRUE(file_text::is_canonical_uuid(effect.nonce()));
    EXPECT_LE(effect.deadline(), file_text::now() + std::chrono::seconds(60));  // capped at 60 s
    EXPECT_NE(reveal::Effect::create(far).nonce(), effect.nonce());

    const std::string exact = "Exact fresh effect approval required";
    EXPECT_EQ(effect.consume("other", cancel).error(), exact);
    cancel = true;
    EXPECT_EQ(effect.consume(effect.nonce(), cancel).error(), exact);
    cancel = false;
    ASSERT_TRUE(effect.consume(effect.nonce(), cancel));
    EXPECT_EQ(effect.consume(effect.nonce(), cancel).error(), exact);  // never twice

    auto past = reveal::Effect::create(file_text::now());
    EXPECT_EQ(past.consume(past.nonce(), cancel).error(), exact);  // an equal instant has expired
}

TEST(ExistingFileReveal, TheEffectSummaryShowsTheExactPath) {
    auto effect = reveal::Effect::create(file_text::now() + std::chrono::minutes(1));
    auto summary = effect.summary("/home/u/Documents/a b.txt");
    ASSERT_TRUE(summary) << summary.error();
    const json expected{{"nonce", effect.nonce()},
                   {"path", "/home/u/Documents/a b.txt"},
                   {"phase", "effect"},
                   {"recipient",
                    "Local operating system Finder/Explorer only; path, identity and file contents are not sent to the "
                    "model"},
                   {"warning",
                    "Select this exact existing file in Finder/Explorer. This may launch or foreground the file manager "
                    "and expose its name/path and nearby items on screen. Tavlinor reads metadata only, not file "
                    "contents. The operating system may independently read contents for thumbnails/indexing or "
                    "synchronization. No file open/execute, no keys, no backup. Retained handles may temporarily block "
                    "editing/renaming on Windows. Identity/namespace checks and OS path selection are not atomic; a "
                    "concurrent replacement may change what is displayed. Request acceptance is not proof of visible "
                    "selection. No automatic retry or restoration."}};
    EXPECT_EQ(summary->dump(), expected.dump());  // keys in ascending order
    EXPECT_EQ(effect.summary("/tmp/\xff.txt").error(), "Unicode path required");
}

class PlatformReveal : public ::testing::Test {
protected:
    void SetUp() override { previous = fm::install(recorder); }
    void TearDown() override { fm::install(previous); }
    std::shared_ptr<fm::RecordingShower> recorder = std::make_shared<fm::RecordingShower>();
    std::shared_ptr<fm::Shower> previous;
};

TEST_F(PlatformReveal, OneRequestWithTheEncodedPathBetweenReChecks) {
    int checks = 0;
    auto recheck = [&] {
        ++checks;
        return base::ok();
    };
    ASSERT_TRUE(native_created_file_reveal_platform::reveal("/home/u/Documents/a b'é.txt", recheck));
    EXPECT_EQ(recorder->shown(), std::vector<std::string>{"file:///home/u/Documents/a%20b%27%C3%A9.txt"});
    EXPECT_EQ(checks, 4);
}

TEST_F(PlatformReveal, RefusedPathsAndFailedReChecksMakeNoRequest) {
    auto ok = [] { return base::ok(); };
    using native_created_file_reveal_platform::reveal;
    EXPECT_EQ(reveal("Documents/a.txt", ok).error(), "Absolute receipt path required");
    EXPECT_EQ(reveal("/tmp/\xff", ok).error(), "Non-Unicode result path unsupported");
    EXPECT_EQ(reveal(std::string_view("/tmp/a\0b", 8), ok).error(), "Invalid result path");
    int calls = 0;
    auto second_fails = [&]() -> Status {
        if (++calls == 2) return base::fail("Owner changed");
        return base::ok();
    };
    EXPECT_EQ(reveal("/tmp/a.txt", second_fails).error(), "Owner changed");
    EXPECT_TRUE(recorder->shown().empty());

    // After the request a failing re-check is still reported.
    calls = 0;
    auto last_fails = [&]() -> Status {
        if (++calls == 4) return base::fail("Identity changed");
        return base::ok();
    };
    EXPECT_EQ(reveal("/tmp/a.txt", last_fails).error(), "Identity changed");
    EXPECT_EQ(recorder->shown().size(), 1u);

    recorder->fail_with("no session bus");
    EXPECT_EQ(reveal("/tmp/a.txt", ok).error(), "Finder request unavailable");
}

}  // namespace
