// The direct command run's execution and its history file, with real login
// shells.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "base/rfc3339.hpp"
#include "base/uuid.hpp"
#include "features/command/gateway/system_run.hpp"

namespace fs = std::filesystem;
namespace sr = gateway::system_run;
using namespace std::chrono_literals;

namespace {

struct Dir {
    fs::path path;
    Dir() {
        char tmpl[] = "/tmp/tavlinor-system-run-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Dir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Fixture {
    Dir dir;
    fs::path store = dir.path / "system-runs.json";

    Result<types::SystemRunRecord> run(const std::string& command, std::optional<std::string> cwd = dir_text(),
                                       std::map<std::string, std::string> env = {},
                                       std::optional<std::uint64_t> timeout = std::nullopt,
                                       native_command::CancelFlag cancel = native_command::new_cancel_flag()) {
        return sr::execute_system_run_at(store, command, std::move(cwd), env, timeout, cancel);
    }
    static std::optional<std::string> dir_text() { return std::nullopt; }
};

types::SystemRunRecord fake_record(int i) {
    return {"system-run-" + std::to_string(i), "echo " + std::to_string(i), "/", "completed", "", "", 0, "a", "b"};
}

void write_store(const fs::path& file, int count) {
    sr::SystemRunStore store{"t", {}};
    for (int i = 0; i < count; ++i) store.runs.push_back(fake_record(i));
    std::ofstream(file) << base::json::to_pretty(store);
}

}  // namespace

TEST(SystemRunTest, RunsThroughTheLoginShellAndRecordsTheRun) {
    Fixture f;
    ::setenv("TAVLINOR_FROM_APP", "app", 1);
    ::setenv("TAVLINOR_REPLACED", "app", 1);
    auto r = f.run("  echo $((1+2)) | tr 3 x; echo \"$TAVLINOR_FROM_APP $TAVLINOR_REPLACED\"; printf '\\377' >&2; exit 4\t",
                   f.dir.path.string(), {{"TAVLINOR_REPLACED", "request"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->command, "echo $((1+2)) | tr 3 x; echo \"$TAVLINOR_FROM_APP $TAVLINOR_REPLACED\"; printf '\\377' >&2; exit 4");
    EXPECT_EQ(r->stdout_text, "x\napp request\n");
    EXPECT_EQ(r->stderr_text, "\xEF\xBF\xBD");
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(r->cwd, f.dir.path.string());
    EXPECT_EQ(r->id.rfind("system-run-", 0), 0u);
    EXPECT_TRUE(base::is_uuid_text(r->id.substr(11)));
    for (const auto& t : {r->started_at, *r->finished_at}) {
        EXPECT_TRUE(base::parse_rfc3339(t));
        EXPECT_TRUE(t.ends_with("+00:00")) << t;
    }

    auto stored = sr::load_store_file(f.store);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->runs.size(), 1u);
    EXPECT_EQ(stored->runs[0], *r);
    struct stat st;
    ASSERT_EQ(::stat(f.store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(f.store).back(), '}');
}

TEST(SystemRunTest, RefusalsBeforeAnythingRuns) {
    Fixture f;
    auto marker = f.dir.path / "ran";
    auto file = f.dir.path / "a-file";
    std::ofstream(file) << "x";
    struct Case {
        std::string command;
        std::optional<std::string> cwd;
        std::string want;
    };
    const Case cases[] = {
        {" \t ", std::nullopt, "System run command is empty."},
        {"touch " + marker.string(), f.dir.path.string() + "/missing",
         "Invalid explicit command submission: Io(\"No such file or directory (os error 2)\")"},
        {"touch " + marker.string(), file.string(), "Invalid explicit command submission: InvalidSpec"},
        {std::string("touch ") + marker.string() + std::string("\0x", 2), std::nullopt,
         "Invalid explicit command submission: InvalidSpec"},
    };
    for (const auto& c : cases) {
        auto r = f.run(c.command, c.cwd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    auto bad_env = f.run("touch " + marker.string(), std::nullopt, {{"A=B", "x"}});
    EXPECT_EQ(bad_env.error(), "Invalid explicit command submission: InvalidSpec");

    // The application's own environment must be text to be passed on.
    ::setenv("TAVLINOR_NOT_TEXT", "\xff", 1);
    EXPECT_EQ(f.run("touch " + marker.string()).error(), "The process environment contains a non-Unicode value.");
    ::unsetenv("TAVLINOR_NOT_TEXT");
    ::setenv("TAVLINOR_\xff", "x", 1);
    EXPECT_EQ(f.run("touch " + marker.string()).error(), "The process environment contains a non-Unicode key.");
    ::unsetenv("TAVLINOR_\xff");

    auto cancel = native_command::new_cancel_flag();
    cancel->store(true);
    EXPECT_EQ(f.run("touch " + marker.string(), std::nullopt, {}, std::nullopt, cancel).error(),
              "Approved command did not return a completed execution record: Cancelled. Do not automatically "
              "retry: spawning or side effects may already have occurred.");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(f.store)) << "nothing recorded";
}

TEST(SystemRunTest, WorkingDirectoryResolution) {
    Fixture f;
    fs::create_directories(f.dir.path / "sub" / "dir");
    auto old = fs::current_path();
    fs::current_path(f.dir.path);
    auto blank = f.run("pwd", "   ");
    auto relative = f.run("pwd", "sub/dir");
    fs::current_path(old);
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(blank->cwd, f.dir.path.string());
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(relative->cwd, (f.dir.path / "sub/dir").string());
    EXPECT_EQ(relative->stdout_text, fs::canonical(f.dir.path / "sub/dir").string() + "\n");
}

TEST(SystemRunTest, TimeLimitAndCancellation) {
    EXPECT_EQ(sr::timeout_for(std::nullopt), 30u);
    EXPECT_EQ(sr::timeout_for(0), 1u);
    EXPECT_EQ(sr::timeout_for(601), 600u);
    EXPECT_EQ(sr::timeout_for(45), 45u);

    Fixture f;
    auto timed = f.run("echo before; sleep 30", std::nullopt, {}, 0);
    ASSERT_TRUE(timed) << timed.error();
    EXPECT_EQ(timed->status, "timed_out");
    EXPECT_EQ(timed->stdout_text, "before\n");
    EXPECT_FALSE(timed->exit_code);
    EXPECT_EQ(sr::detail_for(timed->status), "System shell command timed out.");

    auto cancel = native_command::new_cancel_flag();
    // The child marks its start in a file; cancel once it is running.
    const fs::path started = f.dir.path / "started";
    auto pending = std::async(std::launch::async,
                              [&] { return f.run("touch '" + started.string() + "'; sleep 30", std::nullopt, {}, 60, cancel); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(fs::exists(started)) << "the child did not start within 10 s";
    cancel->store(true);
    auto cancelled = pending.get();
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_EQ(sr::detail_for(cancelled->status), "Cancellation requested; previous effects are not undone.");
    EXPECT_EQ(sr::load_store_file(f.store)->runs.size(), 2u);

    for (auto [word, detail] : {std::pair{"completed", "System shell command completed."},
                                {"failed", "System shell command failed."},
                                {"output_limited", "System shell command failed."},
                                {"cleanup_incomplete", "System shell command failed."}})
        EXPECT_EQ(sr::detail_for(word), detail);
}

TEST(SystemRunTest, ABackgroundProcessDoesNotOutliveTheRun) {
    Fixture f;
    auto r = f.run("sleep 321 & echo bg=$!");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, "cleanup_incomplete");
    ASSERT_TRUE(r->stdout_text.starts_with("bg=")) << r->stdout_text;
    pid_t pid = std::stoi(r->stdout_text.substr(3));
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the background sleep " << pid << " still runs";
    EXPECT_EQ(errno, ESRCH);

    auto quiet = f.run("sleep 321 >/dev/null 2>&1 & echo bg=$!");
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(quiet->status, "completed");
    pid = std::stoi(quiet->stdout_text.substr(3));
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(SystemRunTest, HistoryKeepsTheNewest24) {
    Fixture f;
    EXPECT_TRUE(sr::list_system_runs_file(f.store, 20)->empty());

    write_store(f.store, 24);
    ASSERT_TRUE(f.run("echo new"));
    auto after = sr::load_store_file(f.store);
    ASSERT_EQ(after->runs.size(), 24u);
    EXPECT_EQ(after->runs[0].command, "echo new");
    EXPECT_EQ(after->runs[23].id, "system-run-22") << "the former last is gone";

    write_store(f.store, 30);
    ASSERT_TRUE(f.run("echo again"));
    EXPECT_EQ(sr::load_store_file(f.store)->runs.size(), 24u);

    auto listed = sr::list_system_runs_file(f.store, 20);
    ASSERT_EQ(listed->size(), 20u);
    EXPECT_EQ((*listed)[0].command, "echo again");
    EXPECT_EQ((*listed)[19].id, "system-run-18");
}

TEST(SystemRunTest, DamagedHistoryIsReportedAndKept) {
    Fixture f;
    auto marker = f.dir.path / "ran";
    std::ofstream(f.store) << "{\"updatedAt\": ";
    auto r = f.run("touch " + marker.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Approved command already ran; recording its history failed: Failed to parse system run store: EOF "
              "while parsing a value at line 1 column 14. Do not rerun the command automatically.");
    EXPECT_TRUE(fs::exists(marker)) << "the command did run";
    EXPECT_EQ(read(f.store), "{\"updatedAt\": ");
    EXPECT_EQ(sr::list_system_runs_file(f.store, 20).error(),
              "Failed to parse system run store: EOF while parsing a value at line 1 column 14");

    std::ofstream(f.store) << R"({"runs": []})";
    EXPECT_EQ(sr::load_store_file(f.store).error(),
              "Failed to parse system run store: missing field `updatedAt` at line 1 column 12");
}
