// The coordinated quit as the window sees it: through the headless executable
// when nothing runs, and in process (time driven by hand) when work is held.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/approvals/browser_ui_approval.hpp"
#include "base/clock.hpp"
#include "support/harness.hpp"
#include "core/ipc/ipc.hpp"
#include "app/app.hpp"
#include "core/quit/shutdown.hpp"
#include "support/wait.hpp"

namespace nb = native_browser_ui_approval;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::filesystem::path temp_home(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / ("tavlinor-quit-" + std::string(name) + "-" +
                                                        std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(QuitEndToEnd, ExitRequestWithNothingRunningExitsCleanly) {
    const auto home = temp_home("idle");
    ipc::testing::HeadlessProcess p(std::filesystem::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home);
    ASSERT_TRUE(p.read_line());  // ready

    ASSERT_TRUE(p.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"cmd", "native_quit_status"}, {"payload", json::object()}}));
    auto status = p.read_reply(1);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->at("value"), (json{{"admissionBlocked", false}, {"phase", "idle"}, {"waitSeconds", 5}}));

    ASSERT_TRUE(p.send({{"op", "run_event"}, {"id", 2}, {"kind", "exit_requested"}}));
    auto refused = p.read_reply(2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("refused"), true) << "the coordinator finishes the quit itself";

    // Lines met before the reply were kept aside; the rest follow until the exit.
    std::vector<std::string> phases;
    std::optional<int> exit_code;
    auto take = [&](const json& line) {
        if (line.value("event", "") == "tavlinor://native-quit") {
            EXPECT_EQ(line.at("window"), "main");
            phases.push_back(line.at("payload").at("phase"));
        } else if (line.contains("exit")) {
            exit_code = line.at("exit").get<int>();
        }
    };
    for (const auto& line : p.events()) take(line);
    while (!exit_code) {
        auto line = p.read_line();
        if (!line) break;
        take(*line);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"waiting", "ready"}));
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(p.wait(), 0);
    std::filesystem::remove_all(home);
}

struct HeldQuit : ::testing::Test {
    ~HeldQuit() override { native_shutdown::CONTROL.reset_for_test(); }
};

std::vector<std::string> quit_phases(ipc::testing::Harness& h) {
    std::vector<std::string> out;
    for (auto& e : h.events())
        if (e.event == "tavlinor://native-quit") out.push_back(e.payload.at("phase"));
    return out;
}

TEST_F(HeldQuit, RunningItemBlocksAfterFiveSecondsThenResumeAndRetry) {
    base::ScopedManualClock manual;
    ipc::register_all_commands();
    ipc::testing::Harness h;

    // A confirmed action that ignores its cancel flag, held by its confirm step.
    auto& core = nb::detail::core(nb::SlotId::escape);
    ASSERT_TRUE(core.begin_prepare(true));
    ASSERT_TRUE(core.store(true, std::make_unique<nb::detail::Box>(), "held", 60s));
    core.end_prepare();
    auto claimed = core.claim("held", true);
    ASSERT_TRUE(claimed);

    platform::shell::RunEvent exit_request;
    exit_request.kind = platform::shell::RunEvent::Kind::exit_requested;
    platform::shell::RunEventControl control;
    run::run_event_hook(h.app(), exit_request, control);
    EXPECT_TRUE(control.refused()) << "exit refused while the action runs";
    EXPECT_TRUE(claimed->cancel->load());
    EXPECT_TRUE(native_shutdown::admission_blocked());

    // The waiter passes every 10 ms; move time until it gives up. Time moved
    // while the waiter is between passes only brings its limit closer.
    std::vector<std::string> phases;
    auto blocked = [&] { return std::find(phases.begin(), phases.end(), "blocked") != phases.end(); };
    const auto real_limit = std::chrono::steady_clock::now() + 60s;
    while (!blocked() && std::chrono::steady_clock::now() < real_limit) {
        manual->advance(10ms);
        std::this_thread::sleep_for(100us);
        for (auto& p : quit_phases(h)) phases.push_back(p);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"waiting", "blocked"}));

    auto status = h.invoke("native_quit_status");
    EXPECT_EQ(status.value, (json{{"admissionBlocked", true}, {"phase", "blocked"}, {"waitSeconds", 5}}));
    EXPECT_EQ(h.invoke("native_quit_status", json::object(), "pet", "tavlinor-app://localhost/pet").value,
              "Native agent requires the main application page");

    auto resumed = h.invoke("native_quit_resume");
    ASSERT_TRUE(resumed.ok) << resumed.value;
    EXPECT_EQ(resumed.value, nullptr);
    EXPECT_FALSE(native_shutdown::admission_blocked());
    EXPECT_EQ(quit_phases(h), std::vector<std::string>{"idle"});

    nb::finish(nb::SlotId::escape, "held");
    auto retried = h.invoke("native_quit_retry");
    ASSERT_TRUE(retried.ok) << retried.value;
    phases.clear();
    test_support::wait_until([&] {
        for (auto& p : quit_phases(h)) phases.push_back(p);
        return phases.size() >= 2;
    });
    EXPECT_EQ(phases, (std::vector<std::string>{"waiting", "ready"}));
    EXPECT_EQ(h.invoke("native_quit_resume").value, "Exit is already committing");
}

}  // namespace
