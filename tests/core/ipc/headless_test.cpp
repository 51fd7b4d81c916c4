// tavlinor-headless over its JSON-lines protocol, as outside callers drive it.

#include <filesystem>

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace {

using nlohmann::json;
using ipc::testing::HeadlessProcess;

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() /
                ("tavlinor-headless-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
        proc_ = std::make_unique<HeadlessProcess>(TAVLINOR_BINARY_DIR "/tavlinor-headless", home_);
        auto ready = proc_->read_line();
        ASSERT_TRUE(ready);
        ASSERT_EQ(*ready, (json{{"ready", true}}));
    }
    void TearDown() override {
        proc_.reset();
        std::filesystem::remove_all(home_);
    }
    json call(json line) {
        static int next = 100;
        json id = next++;
        line["id"] = id;
        EXPECT_TRUE(proc_->send(line));
        auto reply = proc_->read_reply(id);
        EXPECT_TRUE(reply) << line;
        return reply ? *reply : json();
    }

    std::filesystem::path home_;
    std::unique_ptr<HeadlessProcess> proc_;
};

TEST_F(Headless, StartsWithAHiddenMainWindowThatTheFirstPageLoadReveals) {
    auto w = call({{"op", "window"}, {"label", "main"}});
    EXPECT_EQ(w["exists"], true);
    EXPECT_EQ(w["visible"], false);
    EXPECT_EQ(w["url"], "tavlinor-app://localhost/app");
    EXPECT_TRUE(std::filesystem::is_directory(home_ / "ai.tavlinor.desktop"));

    EXPECT_EQ(call({{"op", "monitor"}, {"width", 1024}, {"height", 743}, {"scale", 2}})["ok"], true);
    EXPECT_EQ(call({{"op", "page_load"}, {"window", "main"}, {"phase", "finished"}})["ok"], true);
    w = call({{"op", "window"}, {"label", "main"}});
    EXPECT_EQ(w["visible"], true);
    EXPECT_EQ(w["focused"], true);
    EXPECT_EQ(w["width"], 976.0);
    EXPECT_NEAR(w["height"].get<double>(), 683.56, 1e-9);
    EXPECT_EQ(w["minWidth"], 480.0);
    EXPECT_EQ(w["centered"], true);

    EXPECT_EQ(call({{"op", "window"}, {"label", "nope"}})["exists"], false);
}

// Found by fuzzing: a member of the wrong type ended the whole process.
TEST_F(Headless, MembersOfTheWrongTypeAreRefusedAndTheShellGoesOn) {
    struct Case {
        json line;
        const char* error;
    };
    const Case cases[] = {
        {{{"op", "monitor"}, {"none", "yes"}}, "monitor needs \"none\": true, or numeric width, height and scale"},
        {{{"op", "window"}, {"label", 7890123456789}}, "malformed line: member `label` must be a string"},
        {{{"op", "window_set"}, {"label", json::array()}}, "malformed line: member `label` must be a string"},
        {{{"op", "page_load"}, {"window", "main"}, {"phase", 1}}, "malformed line: member `phase` must be a string"},
        {{{"op", "run_event"}, {"kind", true}}, "malformed line: member `kind` must be a string"},
        {{{"op", "run_event"}, {"kind", "reopen"}, {"window", 2}}, "malformed line: member `window` must be a string"},
        {{{"op", "simulate"}, {"service", 3}}, "simulate needs a string member `service`"},
    };
    for (const auto& c : cases) {
        auto refused = call(c.line);
        EXPECT_EQ(refused["error"], c.error) << c.line;
        EXPECT_NE(refused["ok"], true) << c.line;
    }
    EXPECT_EQ(call({{"op", "window"}, {"label", "main"}})["exists"], true);
}

TEST_F(Headless, InvokeAnswersHandledOrNotHandled) {
    auto a = call({{"op", "invoke"}, {"window", "main"}, {"cmd", "native_quit_statu"}, {"payload", json::object()}});
    EXPECT_EQ(a, (json{{"id", a["id"]}, {"handled", false}, {"error", "command native_quit_statu not found"}}));

    auto b = call({{"op", "invoke"}, {"window", "document-viewer-1"}, {"cmd", "native_agent_start"}});
    EXPECT_EQ(b["handled"], true);
    EXPECT_EQ(b["ok"], false);
    EXPECT_EQ(b["error"], "Read-only document viewer cannot call this command");

    // Without a body yet: the "not available" answer, after the arguments were bound.
    auto c = call({{"op", "invoke"}, {"window", "main"}, {"cmd", "native_tts_cancel"}, {"payload", {{"request", {{"nonce", "x"}}}}}});
    EXPECT_EQ(c["error"], "native_tts_cancel is not available in this build");
    auto d = call({{"op", "invoke"}, {"window", "main"}, {"cmd", "native_tts_cancel"}, {"payload", {{"request", {{"nonce", 1}}}}}});
    EXPECT_EQ(d["error"], "invalid args `request` for command `native_tts_cancel`: invalid type: integer `1`, expected a string");
    auto e = call({{"op", "invoke"}, {"window", "main"}, {"cmd", "native_named_session_list"}, {"payload", json::object()}});
    EXPECT_EQ(e["handled"], true);
    EXPECT_EQ(e["error"], "native_named_session_list is not available in this build");
}

TEST_F(Headless, ListsTheCommandTable) {
    auto r = call({{"op", "commands"}});
    ASSERT_EQ(r["ok"], true);
    const auto& list = r["value"];
    ASSERT_EQ(list.size(), 422u);
    int sync = 0;
    for (const auto& c : list) {
        sync += c["form"] == "sync";
        EXPECT_TRUE(c["built"].is_boolean());
        EXPECT_TRUE(c["owner"].is_number_integer());
    }
    EXPECT_EQ(sync, 196);
}

TEST_F(Headless, MalformedLinesGetOneErrorLineAndTheProcessGoesOn) {
    for (std::string_view bad : {"not json", "[1,2]", R"({"op":"invoke","id":1,"id":2})", R"({"id":3})"}) {
        ASSERT_TRUE(proc_->send_text(bad));
        auto line = proc_->read_line();
        ASSERT_TRUE(line) << bad;
        EXPECT_TRUE(line->contains("error")) << bad << " -> " << *line;
    }
    EXPECT_EQ(call({{"op", "window"}, {"label", "main"}})["exists"], true);
    EXPECT_TRUE(call({{"op", "frobnicate"}}).contains("error"));
}

TEST_F(Headless, EndOfInputQuitsAndTheExitStatusFollowsTheExitLine) {
    proc_->close_input();
    // The quit coordinator reports its phases to the main window first.
    auto line = proc_->read_line();
    while (line && line->contains("event")) line = proc_->read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, (json{{"exit", 0}}));
    EXPECT_FALSE(proc_->read_line(std::chrono::milliseconds(200)));
    EXPECT_EQ(proc_->wait(), 0);
}

TEST_F(Headless, ScriptedLocationAnswersARecordInItsDeclaredKeyOrder) {
    auto sim = call({{"op", "simulate"},
                     {"service", "location"},
                     {"enabled", true},
                     {"status", 3},
                     {"fix", {{"latitude", 1.5}, {"longitude", -2.25}, {"accuracy", -1}, {"timestamp", 1765990800}}}});
    ASSERT_EQ(sim["ok"], true) << sim;
    auto a = call({{"op", "invoke"}, {"window", "main"}, {"cmd", "native_device_location_request"}});
    EXPECT_EQ(a["ok"], true) << a;
    EXPECT_NE(proc_->last_raw().find(R"("value":{"latitude":1.5,"longitude":-2.25,"accuracyMeters":null,)"
                                     R"("capturedAt":"2025-12-17T17:00:00+00:00","source":"native_core_location","label":null})"),
              std::string::npos)
        << proc_->last_raw();
    auto off = call({{"op", "simulate"}, {"service", "location"}, {"enabled", false}});
    auto refused = call({{"op", "invoke"}, {"window", "main"}, {"cmd", "native_device_location_request"}});
    EXPECT_EQ(refused["error"],
              "Location access is off, so Location Services in System Settings is open. Allow Tavlinor, then ask again.");
    EXPECT_EQ(call({{"op", "simulate"}, {"service", "location"}})["value"]["settingsOpened"], 1);
}

TEST_F(Headless, QuitRequestAndMainWindowClose) {
    EXPECT_EQ(call({{"op", "run_event"}, {"kind", "opened_urls"}, {"urls", {"tavlinor://open"}}})["refused"], false);
    EXPECT_EQ(call({{"op", "window"}, {"label", "main"}})["visible"], true);

    // Closing the main window never closes it; it asks the quit coordinator to
    // quit, which ends the application once nothing runs.
    auto close = call({{"op", "run_event"}, {"kind", "close_requested"}, {"window", "main"}});
    EXPECT_EQ(close["refused"], true);
    std::optional<json> exit_line;
    for (const auto& line : proc_->events())
        if (line.contains("exit")) exit_line = line;
    while (!exit_line) {
        auto line = proc_->read_line();
        if (!line) break;
        if (line->contains("exit")) {
            exit_line = line;
            break;
        }
    }
    ASSERT_TRUE(exit_line);
    EXPECT_EQ(*exit_line, (json{{"exit", 0}}));
    EXPECT_EQ(proc_->wait(), 0);
}

}  // namespace

namespace {

// The product executable started by a browser as its native-messaging host:
// no window, no vault, standard input read to its end.
TEST(ProductExecutable, ExtensionOriginStartsTheNativeMessagingHostWithoutAVault) {
    const std::filesystem::path exe = TAVLINOR_BINARY_DIR "/tavlinor";
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << "tavlinor is not built in this tree";
    auto home = std::filesystem::temp_directory_path() / ("tavlinor-host-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    {
        HeadlessProcess host(exe, home, {"chrome-extension://abcdefghijklmnop/"});
        ASSERT_TRUE(host.send_text(std::string("\x05\x00\x00\x00\"abc\"", 9)));
        EXPECT_EQ(host.wait(), 0);
        EXPECT_FALSE(host.read_line(std::chrono::milliseconds(100)));
    }
    EXPECT_FALSE(std::filesystem::exists(home / "ai.tavlinor.desktop"));
    {
        // One byte short of the prefix: the application itself starts.
        HeadlessProcess app(exe, home, {"chrome-extension:/"});
        auto ready = app.read_line();
        ASSERT_TRUE(ready);
        EXPECT_EQ(*ready, (json{{"ready", true}}));
    }
    EXPECT_TRUE(std::filesystem::exists(home / "ai.tavlinor.desktop"));
    std::filesystem::remove_all(home);
}

}  // namespace
