// tavlinor-headless under a long mixed load: every request is answered once,
// every thread carries a name of its own, and the threads and memory the load
// took are given back once it is over. The sanitizer build runs it too, where
// a leak also turns the exit status non-zero.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/wait.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using ipc::testing::HeadlessProcess;

// The name a thread inherits from the main thread when nobody names it
// (Linux keeps 15 bytes of "tavlinor-headless").
constexpr const char* kBareName = "tavlinor-headle";

// How much more resident memory the process may hold at rest after the long
// load than before it. Measured over runs of this test: at most 20 kB more in
// the release build; the sanitizer build holds freed memory back in its
// quarantine and ended 16-17 MB above its 564 MB each time.
long rss_slack_kb(long rest_kb) {
#if defined(__SANITIZE_ADDRESS__)
    return rest_kb / 8;
#else
    (void)rest_kb;
    return 2048;
#endif
}

// One line of the mix: synchronous and asynchronous commands, a caller-rule
// refusal, an unknown name, a window read and a malformed line.
std::string mixed_line(int id) {
    auto invoke = [id](const char* cmd) {
        return json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}}.dump();
    };
    switch (id % 8) {
        case 0: return invoke("native_system_run_list");        // asynchronous
        case 1: return invoke("native_quit_status");            // synchronous
        case 2: return invoke("native_agent_provider_status");  // synchronous
        case 3: return invoke("native_local_vision_status");    // asynchronous
        case 4:  // a page that may not call it
            return json{{"op", "invoke"},
                        {"id", id},
                        {"window", "pet"},
                        {"url", "tavlinor-app://localhost/pet"},
                        {"cmd", "native_worker_status"}}
                .dump();
        case 5: return invoke("native_no_such_command");
        case 6: return json{{"op", "window"}, {"id", id}, {"label", "main"}}.dump();
        default: return "{\"op\":\"invoke\",\"id\":" + std::to_string(id) + ",";  // not JSON: no id to answer
    }
}

// Threads other than the main one that carry the name they were born with.
std::vector<pid_t> unnamed_threads(const HeadlessProcess& p) {
    std::vector<pid_t> found;
    for (const auto& t : p.thread_names())
        if (t.tid != p.pid() && t.name == kBareName) found.push_back(t.tid);
    return found;
}

std::size_t pool_workers(const HeadlessProcess& p) {
    auto names = p.thread_names();
    return std::count_if(names.begin(), names.end(), [](const auto& t) { return t.name == "tav-blocking"; });
}

struct Load {
    long peak_threads = 0;
    double seconds = 0;
};

// Sends `count` mixed lines from id `first` in one write and reads until each
// is answered, exactly once. Every 500 answers it samples the thread count and
// checks the threads' names: a thread is born with its creator's name and takes
// its own when it starts running, so only one that keeps the bare name counts.
Load run_load(HeadlessProcess& p, int first, int count) {
    Load load;
    std::string batch;
    for (int i = first; i < first + count; ++i) batch += mixed_line(i) + "\n";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.send_raw(batch));
    std::set<int> answered;
    int malformed = 0, lines = 0;
    const int expect_malformed = count / 8;
    while (static_cast<int>(answered.size()) < count - expect_malformed || malformed < expect_malformed) {
        auto line = p.read_line(120s);
        if (!line) {
            ADD_FAILURE() << "answers stopped after " << answered.size() << " answers and " << malformed
                          << " malformed lines";
            return load;
        }
        if (++lines % 500 == 0) {
            load.peak_threads = std::max(load.peak_threads, p.status_value("Threads"));
            EXPECT_TRUE(test_support::wait_until([&] { return unnamed_threads(p).empty(); }, 10s))
                << "a thread without a name of its own: " << ::testing::PrintToString(unnamed_threads(p));
        }
        if (line->contains("event")) continue;
        if (!line->contains("id")) {
            EXPECT_TRUE(line->value("error", "").starts_with("malformed line: EOF while parsing a value"))
                << p.last_raw();
            ++malformed;
            continue;
        }
        EXPECT_TRUE(answered.insert(line->at("id").get<int>()).second) << "answered twice: " << p.last_raw();
    }
    EXPECT_EQ(malformed, expect_malformed);
    load.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return load;
}

TEST(HeadlessLoad, TenThousandMixedInvokesGiveBackTheirThreadsAndMemory) {
    auto home = std::filesystem::temp_directory_path() / ("tavlinor-headless-load-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    {
        HeadlessProcess p(std::filesystem::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home);
        ASSERT_TRUE(p.read_line(60s));  // ready
        // A first load of the same size starts what starts on first use and
        // brings the allocator to its working size. Once the pool's workers
        // have left (they leave after 10 s without work), the process is at
        // rest: that is the level the second load must come back to.
        run_load(p, 0, 10'000);
        ASSERT_TRUE(test_support::wait_until([&] { return pool_workers(p) == 0; }, 60s));
        const long rest_threads = p.status_value("Threads");
        const long rest_rss = p.status_value("VmRSS");
        ASSERT_GT(rest_threads, 0);
        ASSERT_GT(rest_rss, 0);

        Load load = run_load(p, 10'000, 10'000);
        ASSERT_FALSE(HasFailure());

        EXPECT_TRUE(test_support::wait_until([&] { return p.status_value("Threads") <= rest_threads; }, 60s))
            << p.status_value("Threads") << " threads left, " << rest_threads << " at rest before the load";
        const long rss = p.status_value("VmRSS");
        std::printf("10000 mixed invokes: %.2f s, at most %ld threads; at rest %ld threads, VmRSS %ld kB before, "
                    "%ld kB after\n",
                    load.seconds, load.peak_threads, rest_threads, rest_rss, rss);
        EXPECT_LE(rss, rest_rss + rss_slack_kb(rest_rss)) << "VmRSS grew by " << rss - rest_rss << " kB over the load";

        // The process at rest still answers, and ends cleanly at the end of its input.
        ASSERT_TRUE(p.send({{"op", "window"}, {"id", "last"}, {"label", "main"}}));
        ASSERT_TRUE(p.read_reply("last"));
        p.close_input();
        std::optional<json> exit_line;
        while (auto line = p.read_line(60s)) {
            if (line->contains("exit")) exit_line = line;
        }
        ASSERT_TRUE(exit_line);
        EXPECT_EQ(exit_line->at("exit"), 0);
        EXPECT_EQ(p.wait(), 0) << "under the sanitizer build a non-zero status is a leak or an error it found";
    }
    std::filesystem::remove_all(home);
}

}  // namespace
