// The direct command run through its IPC commands: in process on the headless
// shell, and through the tavlinor-headless executable.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "features/command/direct_run.hpp"
#include "support/harness.hpp"
#include "core/ipc/ipc.hpp"
#include "platform/shell/shell.hpp"
#include "core/quit/shutdown.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const json kIdle = {{"runId", nullptr}, {"cancelRequested", false}};

// Waits (in real time) until the command under test has created `file`.
bool wait_for_file(const fs::path& file) {
    return test_support::wait_until([&] { return fs::exists(file); });
}

// A private data folder for the process (the vault lives under it).
struct DataHome {
    fs::path dir;
    std::optional<std::string> previous;
    DataHome() {
        dir = fs::temp_directory_path() / ("tavlinor-direct-run-" + base::uuid_v4());
        fs::create_directories(dir);
        if (const char* v = std::getenv("XDG_DATA_HOME")) previous = v;
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    ~DataHome() {
        if (previous) ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(dir);
    }
};

struct DirectRun : ::testing::Test {
    DataHome home;
    ipc::testing::Harness h;
    DirectRun() { ipc::register_all_commands(); }

    ipc::testing::Answer execute(const std::string& command, json extra = json::object()) {
        json request = extra;
        request["command"] = command;
        return h.invoke("native_system_run_execute", {{"request", request}});
    }
    json status() { return h.invoke("native_system_run_status").value; }
    // Waits until a command is registered; its run id.
    std::string running_id() {
        std::string id;
        test_support::wait_until([&] {
            auto s = status();
            if (!s["runId"].is_null()) id = s["runId"];
            return !id.empty();
        });
        return id;
    }
};

}  // namespace

TEST_F(DirectRun, ExecuteRecordsAndListShowsNewestFirst) {
    EXPECT_EQ(h.invoke("native_system_run_list").value, json({{"runs", json::array()}}));
    auto first = execute("printf one", {{"cwd", "/tmp"}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["detail"], "System shell command completed.");
    EXPECT_EQ(first.value["run"]["stdout"], "one");
    EXPECT_EQ(first.value["run"]["cwd"], "/tmp");
    EXPECT_EQ(first.value["run"]["exitCode"], 0);
    auto second = execute("exit 2", {{"timeoutSeconds", 5}, {"env", {{"A", "b"}}}});
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value["detail"], "System shell command failed.");

    auto list = h.invoke("native_system_run_list");
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.value["runs"].size(), 2u);
    EXPECT_EQ(list.value["runs"][0], second.value["run"]);
    EXPECT_EQ(list.value["runs"][1], first.value["run"]);
    EXPECT_EQ(status(), kIdle);

    auto empty = execute("   ");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.value, "System run command is empty.");
    auto unknown_key = h.invoke("native_system_run_execute", {{"request", {{"command", "true"}, {"shell", "sh"}}}});
    EXPECT_FALSE(unknown_key.ok);
}

TEST_F(DirectRun, OneCommandInFlightWatchedCancelledAndReleased) {
    const fs::path marker = home.dir / "started";
    auto pending =
        std::async(std::launch::async, [&] { return execute("echo started; touch " + marker.string() + "; sleep 30"); });
    std::string id = running_id();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_for_file(marker));
    EXPECT_TRUE(base::is_uuid_text(id));
    EXPECT_EQ(status(), json({{"runId", id}, {"cancelRequested", false}}));
    EXPECT_TRUE(native_direct_run::testing::settings_busy());

    auto second = execute("true");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.value, "Finish the active native operation before changing settings");

    for (const std::string& wrong : {std::string("stale"), base::uuid_v4()}) {
        auto r = h.invoke("native_system_run_cancel", {{"request", {{"runId", wrong}}}});
        EXPECT_EQ(r.value, "This direct command is no longer active.");
    }
    for (int i = 0; i < 2; ++i) {
        auto r = h.invoke("native_system_run_cancel", {{"request", {{"runId", id}}}});
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.value.is_null());
    }
    EXPECT_EQ(status(), json({{"runId", id}, {"cancelRequested", true}}));

    auto done = pending.get();
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value["run"]["status"], "cancelled");
    EXPECT_EQ(done.value["run"]["stdout"], "started\n");
    EXPECT_EQ(done.value["detail"], "Cancellation requested; previous effects are not undone.");
    EXPECT_EQ(status(), kIdle);
    EXPECT_FALSE(native_direct_run::testing::settings_busy());
    EXPECT_EQ(h.invoke("native_system_run_cancel", {{"request", {{"runId", id}}}}).value,
              "This direct command is no longer active.");
    EXPECT_TRUE(execute("true").ok) << "the guard, the flag and the lease were released";
}

TEST_F(DirectRun, QuitHookStopsTheRunningCommand) {
    EXPECT_EQ(native_direct_run::request_quit_cancel(), true);
    const fs::path marker = home.dir / "started";
    auto pending = std::async(std::launch::async, [&] { return execute("touch " + marker.string() + "; sleep 30"); });
    std::string id = running_id();
    ASSERT_FALSE(id.empty());
    // Cancelled before the child exists, the run ends as an error instead.
    ASSERT_TRUE(wait_for_file(marker));

    auto release = native_direct_run::testing::hold_registry();
    EXPECT_EQ(native_direct_run::request_quit_cancel().error(), "Direct command registry busy during quit");
    release();

    // The quit pass itself reaches the hook and does not settle while it runs.
    EXPECT_FALSE(native_shutdown::cancel_and_clean());
    EXPECT_EQ(status()["cancelRequested"], true);
    auto done = pending.get();
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value["run"]["status"], "cancelled");
    EXPECT_EQ(native_direct_run::request_quit_cancel(), true);
}

TEST_F(DirectRun, OnlyTheMainApplicationPageMayRun) {
    const std::string app_page = "tavlinor-app://localhost/app";
    struct Case {
        const char* command;
        std::string window, url;
        const char* want;
    };
    const Case cases[] = {
        {"native_system_run_execute", "pet", app_page, "Native agent requires the main application page"},
        {"native_system_run_list", "main", "tavlinor-app://localhost/settings",
         "Native agent requires the main application page"},
        {"native_system_run_status", "main", "tavlinor-app://user:pw@localhost/app",
         "Native agent requires the main application page"},
        {"native_system_run_cancel", "main", "https://example.com/app", "Native agent requires the main application page"},
    };
    for (const auto& c : cases) {
        json payload = {{"request", {{"command", "true"}}}};
        if (std::string(c.command) != "native_system_run_execute") payload = {{"request", {{"runId", "x"}}}};
        auto r = h.invoke(c.command, payload, c.window, c.url);
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.value, c.want) << c.command;
    }

    // The worker checks again after the registration: a page that moved on
    // is refused there, and everything taken is given back.
    platform::shell::WebviewWindow moved{"main", "tavlinor-app://localhost/other"};
    EXPECT_EQ(native_direct_run::execute(moved, {"true", std::nullopt, {}, std::nullopt}).error(),
              "Run command requires the main Tavlinor application page");
    platform::shell::WebviewWindow foreign{"main", "http://localhost/app"};
    EXPECT_EQ(native_direct_run::execute(foreign, {"true", std::nullopt, {}, std::nullopt}).error(),
              "Run command caller origin is not authorized");
    platform::shell::WebviewWindow unreadable{"main", std::nullopt};
    EXPECT_EQ(native_direct_run::execute(unreadable, {"true", std::nullopt, {}, std::nullopt}).error(),
              "Cannot verify command caller");
    EXPECT_EQ(status(), kIdle);
    EXPECT_FALSE(native_direct_run::testing::settings_busy());
    for (const char* url : {"https://tavlinor-app.localhost/app.html", "http://tavlinor-app.localhost/app/"}) {
        platform::shell::WebviewWindow ok{"main", url};
        EXPECT_TRUE(native_direct_run::execute(ok, {"true", std::nullopt, {}, std::nullopt})) << url;
    }
}

TEST_F(DirectRun, BrokenRegistryIsReportedForGood) {
    // A broken registry stays broken for the process: check it in a child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            native_direct_run::testing::poison_registry();
            bool ok = h.invoke("native_system_run_status").value == "Direct command registry unavailable" &&
                      h.invoke("native_system_run_cancel", {{"request", {{"runId", "x"}}}}).value ==
                          "Direct command registry unavailable" &&
                      execute("true").value == "Direct command registry unavailable" &&
                      native_direct_run::request_quit_cancel().error() == "Direct command registry busy during quit" &&
                      !native_direct_run::testing::settings_busy() && execute("true").ok == false;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DirectRunHeadless, CommandsAnswerThroughTheExecutable) {
    DataHome home;
    ipc::testing::HeadlessProcess p(fs::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home.dir);
    ASSERT_TRUE(p.read_line());  // ready
    auto call = [&](int id, const char* cmd, json payload) {
        p.send({{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"payload", payload}});
        auto reply = p.read_reply(id, 20s);
        return reply ? *reply : json();
    };
    EXPECT_EQ(call(1, "native_system_run_status", json::object()),
              json({{"handled", true}, {"id", 1}, {"ok", true}, {"value", kIdle}}));
    EXPECT_EQ(call(2, "native_system_run_cancel", {{"request", {{"runId", "nope"}}}}),
              json({{"handled", true}, {"id", 2}, {"ok", false}, {"error", "This direct command is no longer active."}}));

    auto executed = call(3, "native_system_run_execute", {{"request", {{"command", "printf hi"}, {"cwd", "/"}}}});
    ASSERT_EQ(executed["ok"], true) << executed;
    json run = executed["value"]["run"];
    EXPECT_EQ(executed["value"]["detail"], "System shell command completed.");
    EXPECT_EQ(run["command"], "printf hi");
    EXPECT_EQ(run["cwd"], "/");
    EXPECT_EQ(run["status"], "completed");
    EXPECT_EQ(run["stdout"], "hi");
    EXPECT_EQ(run["stderr"], "");
    EXPECT_EQ(run["exitCode"], 0);

    EXPECT_EQ(call(4, "native_system_run_list", json::object()),
              json({{"handled", true}, {"id", 4}, {"ok", true}, {"value", {{"runs", {run}}}}}));
    EXPECT_TRUE(fs::exists(home.dir / "ai.tavlinor.desktop"));
}

TEST(DirectRunHeadless, QuitStopsTheRunningCommandThenExits) {
    DataHome home;
    ipc::testing::HeadlessProcess p(fs::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home.dir);
    ASSERT_TRUE(p.read_line());  // ready
    const fs::path marker = home.dir / "started";
    p.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"cmd", "native_system_run_execute"},
            {"payload", {{"request", {{"command", "echo started; touch " + marker.string() + "; sleep 30"}}}}}});
    // Wait until the command is registered.
    int id = 100;
    bool answered = true;
    const bool running = test_support::wait_until([&] {
        p.send({{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", "native_system_run_status"},
                {"payload", json::object()}});
        auto reply = p.read_reply(id++);
        answered = reply.has_value();
        return !answered || !reply->at("value").at("runId").is_null();
    });
    ASSERT_TRUE(answered);
    ASSERT_TRUE(running);
    ASSERT_TRUE(wait_for_file(marker));

    p.send({{"op", "run_event"}, {"id", 2}, {"kind", "exit_requested"}});
    std::optional<json> executed;
    std::vector<std::string> phases;
    std::optional<int> exit_code;
    while (auto line = p.read_line(std::chrono::milliseconds(20000))) {
        if (line->contains("event")) {
            phases.push_back(line->at("payload").at("phase"));
        } else if (line->contains("exit")) {
            exit_code = line->at("exit").get<int>();
            break;
        } else if (line->value("id", 0) == 1) {
            executed = *line;
        }
    }
    EXPECT_TRUE(p.events().empty()) << "no quit event before the exit request";
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->at("value").at("run").at("status"), "cancelled");
    EXPECT_EQ(executed->at("value").at("run").at("stdout"), "started\n");
    // The snapshot may be published more than once while waiting; what counts
    // is that the quit waits for the command and then completes.
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases.back(), "ready");
    for (size_t i = 0; i + 1 < phases.size(); ++i) EXPECT_EQ(phases[i], "waiting");
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(p.wait(), 0);
}

TEST(DirectRunHeadless, AnswersKeepTheRecordsKeyOrder) {
    // Drive the executable from a shell so that its output can be read as
    // raw text: the key order is part of what the window receives.
    DataHome home;
    auto line = [](int id, const char* cmd, json payload) {
        return json({{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"payload", payload}}).dump();
    };
    // Each request waits for the answers before it in the output, and input
    // stays open until the last answers are out, so nothing races the exit.
    const std::string out_file = (home.dir / "out.txt").string();
    auto answered = [&](int id) { return "grep -q '\"id\":" + std::to_string(id) + ",' '" + out_file + "'"; };
    std::string script = "{ echo '" + line(1, "native_system_run_execute", {{"request", {{"command", "printf hi"}, {"cwd", "/"}}}}) +
                         "'; until " + answered(1) + "; do sleep 0.02; done; echo '" +
                         line(2, "native_system_run_list", json::object()) + "'; echo '" +
                         line(3, "native_system_run_status", json::object()) + "'; until " + answered(2) + " && " +
                         answered(3) + "; do sleep 0.02; done; } | '" +
                         (fs::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless").string() + "' > '" + out_file + "'; cat '" +
                         out_file + "'";
    native_command::CommandSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.cwd = "/";
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.dir.string()}, {"XDG_DATA_HOME", home.dir.string()}};
    spec.timeout = 60s;
    spec.max_output_bytes = native_command::kMaxOutputBytes;
    auto grant = native_command::CommandGrant::from_user_approval("raw", spec, base::mono_now() + 90s);
    ASSERT_TRUE(grant);
    auto out = native_command::execute(std::move(*grant), "raw", spec, native_command::new_cancel_flag());
    ASSERT_TRUE(out) << out.error().diagnostic();
    const std::string& text = out->stdout_bytes;

    EXPECT_NE(text.find(R"({"handled":true,"id":3,"ok":true,"value":{"runId":null,"cancelRequested":false}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"handled":true,"id":1,"ok":true,"value":{"run":{"id":"system-run-)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(","command":"printf hi","cwd":"/","status":"completed","stdout":"hi","stderr":"","exitCode":0,"startedAt":")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("},"detail":"System shell command completed."}})"), std::string::npos);
    EXPECT_NE(text.find(R"({"handled":true,"id":2,"ok":true,"value":{"runs":[{"id":"system-run-)"), std::string::npos)
        << text;
}
