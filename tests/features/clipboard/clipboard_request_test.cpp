#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "features/clipboard/clipboard_commands.hpp"
#include "core/ipc/ipc.hpp"
#include "support/harness.hpp"
#include "core/vault/state.hpp"
#include "core/tools/execution_admission.hpp"


using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class ClipboardRequest : public ::testing::Test {
protected:
    fs::path home;
    std::optional<std::string> saved_xdg;
    std::unique_ptr<ipc::testing::Harness> h;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tav-clip-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        if (const char* old = ::getenv("XDG_DATA_HOME")) saved_xdg = old;
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        ::unsetenv("ZUVODOZE_CONFIG_PATH");
        h = std::make_unique<ipc::testing::Harness>();
        ipc::register_all_commands();
    }
    void TearDown() override {
        // Leave no request open for the next test.
        std::shared_ptr<native_clipboard_commands::Session> open;
        if (auto held = native_clipboard_commands::slot::S().lock(); held) open = held->get();
        if (open) native_clipboard_commands::finish(open);
        h.reset();
        if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    ipc::testing::Answer begin(json question) { return h->invoke("native_clipboard_begin", {{"request", {{"question", question}}}}); }
    ipc::testing::Answer cancel(const std::string& run_id) { return h->invoke("native_clipboard_cancel", {{"runId", run_id}}); }
};

}  // namespace

TEST_F(ClipboardRequest, BeginReviewCancel) {
    auto opened = begin("What is this?");
    ASSERT_TRUE(opened.ok) << opened.value;
    const json& review = opened.value;
    EXPECT_EQ(review["phase"], "read");
    EXPECT_EQ(review["text"], nullptr);
    EXPECT_EQ(review["bytes"], nullptr);
    EXPECT_EQ(review["sha256"], nullptr);
    EXPECT_EQ(review["remainingSeconds"], 59);
    EXPECT_EQ(review["question"], "What is this?");
    EXPECT_TRUE(review["recipient"].get<std::string>().starts_with("Selected local model ")) << review;
    EXPECT_EQ(review["warning"].get<std::string>().size(), 320u);
    EXPECT_NE(review["runId"], review["nonce"]);

    EXPECT_EQ(begin("again").value, "Finish or cancel the current private clipboard request");
    // The request holds the application's execution admission.
    EXPECT_FALSE(shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun).has_value());

    const std::string run_id = review["runId"];
    EXPECT_EQ(cancel("other").value, "Exact private Main request unavailable");
    auto done = cancel(run_id);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.value, nullptr);
    EXPECT_EQ(cancel(run_id).value, "Exact private Main request unavailable");
    EXPECT_TRUE(shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun).has_value());
    EXPECT_TRUE(begin("later").ok);
}

TEST_F(ClipboardRequest, QuestionRules) {
    const std::string refused = "A new question of at most4KiB is required";
    for (json bad : {json(""), json("   \n"), json(std::string(4'097, 'q')), json(std::string("a\0b", 3))})
        EXPECT_EQ(begin(bad).value, refused);
    EXPECT_FALSE(begin(5).ok);
    auto extra = h->invoke("native_clipboard_begin", {{"request", {{"question", "q"}, {"more", 1}}}});
    EXPECT_FALSE(extra.ok);
    auto exact = begin(std::string(4'096, 'q'));
    EXPECT_TRUE(exact.ok) << exact.value;
}

TEST_F(ClipboardRequest, AdmissionHeldElsewhereLeavesTheSlotEmpty) {
    auto other = shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun).value();
    auto refused = begin("q");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("Another execution owns the application")) << refused.value;
    const bool empty = native_clipboard_commands::slot::S().lock().value().get() == nullptr;
    EXPECT_TRUE(empty);
}

TEST_F(ClipboardRequest, WatchdogFinishesAtTheDeadline) {
    base::ScopedManualClock manual;
    auto opened = begin("q");
    ASSERT_TRUE(opened.ok) << opened.value;
    manual->wait_for_waiters(1);
    manual->advance(std::chrono::seconds(61));
    auto still_open = [] { return native_clipboard_commands::slot::S().lock().value().get() != nullptr; };
    for (int i = 0; i < 200 && still_open(); ++i) {
        manual->advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(cancel(opened.value["runId"]).value, "Exact private Main request unavailable");
}

TEST_F(ClipboardRequest, RefusedSavedPolicyRefusesTheBinding) {
    // This build always selects the local standard model, so the binding's
    // remaining gate is the run policy of a direct main-window request.
    auto paths = support::state::storage_paths().value();
    fs::create_directories(paths.root / "zuvodoze");
    std::ofstream(paths.root / "zuvodoze/zuvodoze.json") << R"({"sandbox":{}})";
    EXPECT_EQ(begin("q").value, "Unknown saved configuration section; native tool policy unavailable");
    EXPECT_TRUE(shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun).has_value());
    ::setenv("ZUVODOZE_CONFIG_PATH", "/elsewhere", 1);
    EXPECT_EQ(begin("q").value, "External policy config override is unsupported; no permissive fallback");
    ::unsetenv("ZUVODOZE_CONFIG_PATH");
}

TEST(ClipboardRequestHeadless, BeginAndCancelThroughTheExecutable) {
    std::string pattern = (fs::temp_directory_path() / "tav-clip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    {
        ipc::testing::HeadlessProcess p(fs::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", pattern);
        auto invoke = [&](int id, const char* cmd, json payload) {
            p.send({{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"payload", payload}});
            return p.read_reply(id).value_or(json());
        };
        auto opened = invoke(1, "native_clipboard_begin", {{"request", {{"question", "What is this?"}}}});
        ASSERT_EQ(opened["ok"], true) << opened;
        EXPECT_EQ(opened["value"]["phase"], "read");
        auto done = invoke(2, "native_clipboard_cancel", {{"runId", opened["value"]["runId"]}});
        EXPECT_EQ(done["ok"], true) << done;
        EXPECT_EQ(done["value"], nullptr);
        p.close_input();
        p.wait();
    }
    std::error_code ec;
    fs::remove_all(pattern, ec);
}
