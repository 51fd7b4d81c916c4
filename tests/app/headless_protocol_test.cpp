// The headless executable as a test driver sees it: one answer per request,
// one JSON object per line whatever the load, bounded input lines, exact ids,
// quit signals and the command-line options.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/child_process.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::filesystem::path headless_exe() { return std::filesystem::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless"; }

class HeadlessProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() /
                ("tavlinor-headless-protocol-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }
    std::filesystem::path home_;
};

// A field of /proc/<pid>/status in kB (or a count), -1 when absent.
long proc_status(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string k;
    long v;
    std::string rest;
    while (in >> k) {
        if (k == key + ":") {
            in >> v;
            return v;
        }
        std::getline(in, rest);
    }
    return -1;
}

TEST_F(HeadlessProtocol, ThreeThousandConcurrentInvokesGetOneWholeLineEach) {
    ipc::testing::HeadlessProcess p(headless_exe(), home_);
    ASSERT_TRUE(p.read_line());  // ready
    constexpr int kCount = 3000;
    for (int round = 0; round < 3; ++round) {
        // One write per line, so that reading input and writing answers overlap.
        for (int i = 0; i < kCount; ++i) {
            ASSERT_TRUE(p.send({{"op", "invoke"}, {"id", round * kCount + i}, {"window", "main"},
                                {"cmd", "native_system_run_list"}, {"payload", json::object()}}));
        }
        std::map<int, int> answers;
        while (static_cast<int>(answers.size()) < kCount) {
            auto line = p.read_line(60s);
            ASSERT_TRUE(line) << "answers stopped after " << answers.size();
            ASSERT_FALSE(line->contains("unparsed")) << "not one JSON object: " << p.last_raw().substr(0, 300);
            if (line->contains("event")) continue;
            ASSERT_TRUE(line->contains("id")) << p.last_raw();
            int id = line->at("id").get<int>();
            ASSERT_GE(id, round * kCount) << "an earlier id answered again: " << p.last_raw();
            int n = ++answers[id];
            EXPECT_EQ(n, 1) << "id " << id << " answered twice";
            EXPECT_EQ(line->value("handled", false), true) << p.last_raw();
        }
        // The burst's workers stay a while, idle: at most one command's share
        // of the pool (a quarter of 512) beside the application's own threads.
        EXPECT_LT(proc_status(p.pid(), "Threads"), 128 + 30);
    }
    // Nothing more arrives for any of them: the next line answers a new request.
    ASSERT_TRUE(p.send({{"op", "window"}, {"id", "last"}, {"label", "main"}}));
    auto last = p.read_line(30s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->value("id", json()), "last") << p.last_raw();
    p.close_input();
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(HeadlessProtocol, LargeNumericIdsComeBackAsSent) {
    ipc::testing::HeadlessProcess p(headless_exe(), home_);
    ASSERT_TRUE(p.read_line());
    for (std::string id : {"123456789012345678901234567890", "-98765432109876543210987", "1.50", "2e3",
                           "18446744073709551615", "-9223372036854775808"}) {
        ASSERT_TRUE(p.send_text(R"({"op":"window","id":)" + id + R"(,"label":"nowhere"})"));
        auto line = p.read_line();
        ASSERT_TRUE(line);
        EXPECT_NE(p.last_raw().find("\"id\":" + id + ","), std::string::npos) << p.last_raw();
    }
}

TEST_F(HeadlessProtocol, AnOverlongLineIsRefusedAndNotKept) {
    ipc::testing::HeadlessProcess p(headless_exe(), home_);
    ASSERT_TRUE(p.read_line());
    // 512 MiB on one line, written a piece at a time, then a line that must still be served.
    const std::string piece(std::size_t{1} << 20, 'x');
    ASSERT_TRUE(p.send_raw(R"({"op":"window","id":1,"label":")"));
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(p.send_raw(piece));
    ASSERT_TRUE(p.send_raw("\"}\n"));
    auto error = p.read_line(60s);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (json{{"error", "malformed line: longer than 67108864 bytes"}}));
    EXPECT_LT(proc_status(p.pid(), "VmHWM"), 400L * 1024) << "the long line was held in memory (kB)";

    ASSERT_TRUE(p.send({{"op", "window"}, {"id", 2}, {"label", "main"}}));
    auto next = p.read_reply(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("exists"), true);
}

TEST_F(HeadlessProtocol, SigtermAndCtrlCQuitThroughTheQuitPath) {
    for (int sig : {SIGTERM, SIGINT}) {
        ipc::testing::HeadlessProcess p(headless_exe(), home_);
        ASSERT_TRUE(p.read_line());
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        std::optional<json> exit_line;
        while (auto line = p.read_line(30s)) {
            if (line->contains("exit")) {
                exit_line = line;
                break;
            }
        }
        ASSERT_TRUE(exit_line) << "signal " << sig;
        EXPECT_EQ(*exit_line, (json{{"exit", 0}}));
        EXPECT_EQ(p.wait(), 0) << "signal " << sig;
    }
}

TEST(EntryOptions, HelpAndVersionPrintAndExit) {
    for (const char* exe : {"tavlinor", "tavlinor-headless"}) {
        auto path = (std::filesystem::path(TAVLINOR_BINARY_DIR) / exe).string();
        {
            test_support::ChildProcess help({path, "--help"});
            auto first = help.read_line(30s);
            ASSERT_TRUE(first);
            EXPECT_EQ(*first, std::string("Usage: ") + exe + " [--help | --version]");
            int status = help.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        {
            test_support::ChildProcess version({path, "--version"});
            auto line = version.read_line(30s);
            ASSERT_TRUE(line);
            EXPECT_EQ(*line, std::string(exe) + " 1.3.5");
            EXPECT_FALSE(version.read_line(30s)) << "nothing else is printed";
            int status = version.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
}

}  // namespace
