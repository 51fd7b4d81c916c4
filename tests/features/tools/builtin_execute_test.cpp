#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "features/tools/agent_tools.hpp"
#include "features/tools/process.hpp"
#include "features/tools/workspace_fixture.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace native_agent_tools;

namespace {

class BuiltinExecute : public tools_test::Workspace {
protected:
    std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    PreparedNativeTool prep(std::string_view tool, const Json& args, std::optional<std::uint64_t> budget = std::nullopt) {
        auto r = prepare_native_tool_with_read_budget(root_, "run-1", tool, args, budget);
        EXPECT_TRUE(r) << r.error();
        return std::move(*r);
    }
    Result<Json> run(std::string_view tool, const Json& args, process::RunJobs* jobs = nullptr,
                     std::optional<std::uint64_t> budget = std::nullopt) {
        return prep(tool, args, budget).execute_with_jobs("run-1", native_command::new_cancel_flag(), jobs);
    }
};

ReadPage page_of(std::uint64_t offset, std::uint64_t limit, bool paged, std::optional<std::uint64_t> budget = {}) {
    ReadPage p;
    p.path = "f";
    p.offset = offset;
    p.limit = limit;
    p.paged = paged;
    p.page_budget = budget;
    return p;
}

}  // namespace

TEST(ReadPages, LinesAndBounds) {
    auto empty = page_of(1, 40, true).result("f", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["text"], "");
    EXPECT_EQ((*empty)["total_lines"], 0);
    EXPECT_TRUE((*empty)["next_offset"].is_null());
    EXPECT_EQ(page_of(2, 40, true).result("f", "").error(), "read offset is beyond end of file");

    for (const char* text : {"a\nb", "a\nb\n"}) {
        auto r = page_of(1, 1, true).result("f", text);
        EXPECT_EQ((*r)["total_lines"], 2) << text;
        EXPECT_EQ((*r)["text"], "a\n");
        EXPECT_EQ((*r)["next_offset"], 2);
        EXPECT_EQ((*r)["truncated"], true);
        auto end = page_of(3, 40, true).result("f", text);
        EXPECT_EQ((*end)["lines_returned"], 0);
        EXPECT_EQ((*end)["truncated"], false);
    }

    // Encoded-size bound: 63 letters + line feed is 67 bytes encoded.
    EXPECT_EQ(page_of(1, 40, true, 64).result("f", std::string(63, 'a') + "\nb\n").error(),
              "A single line exceeds the host encoded page bound; line pagination cannot split it. No text was "
              "silently truncated.");
    auto alone = page_of(1, 40, true, 64).result("f", std::string(58, 'a') + "\nbb\n");
    EXPECT_EQ((*alone)["lines_returned"], 1);
    EXPECT_EQ((*alone)["next_offset"], 2);

    EXPECT_EQ(encoded_size("\t"), 4u);
    EXPECT_EQ(encoded_size("\x01"), 8u);
    EXPECT_EQ(encoded_size("\xc3\xa9"), 4u);
    EXPECT_EQ(encoded_size("\x7f"), 3u);

    // Unpaged: a 65536-byte file whole; one byte more gives at most 200 lines.
    std::string lines;
    while (lines.size() < 65536) lines += "0123456789\n";
    lines.resize(65536);
    EXPECT_EQ((*page_of(1, 65537, false).result("f", lines))["truncated"], false);
    lines += "x";
    auto capped = page_of(1, 65537, false).result("f", lines);
    EXPECT_EQ((*capped)["lines_returned"], 200);
    EXPECT_EQ((*capped)["next_offset"], 201);

    auto stale = page_of(2, 40, true);
    stale.expected_sha256 = sha256("old");
    EXPECT_EQ(stale.result("f", "a\nb\n").error(),
              "read version conflict: file changed; restart at offset 1 without reusing prior pages");
}

TEST_F(BuiltinExecute, ReadWriteAndPrelude) {
    put("a.txt", "hello\nworld\n");
    auto read = run("read", {{"path", "a.txt"}}, nullptr, 512);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["text"], "hello\nworld\n");
    EXPECT_EQ((*read)["sha256"], sha256("hello\nworld\n"));

    put("bad.txt", "\xff");
    EXPECT_EQ(run("read", {{"path", "bad.txt"}}).error(), "file is not valid UTF-8");
    put("big.txt", std::string(716801, 'a'));
    EXPECT_EQ(run("read", {{"path", "big.txt"}}).error(), "native read: TooLarge");

    auto created = run("write", {{"path", "new.txt"}, {"content", "fresh"}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["bytes_written"], 5);
    EXPECT_EQ((*created)["created"], true);
    EXPECT_EQ(slurp(root_ / "new.txt"), "fresh");
    auto again = run("write", {{"path", "new.txt"}, {"content", "other"}});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("native create failed (never overwrite/fallback): ")) << again.error();
    EXPECT_EQ(slurp(root_ / "new.txt"), "fresh");

    // Prelude: another turn, a cancelled run, a replaced workspace.
    EXPECT_EQ(prep("read", {{"path", "a.txt"}}).execute_with_jobs("run-2", nullptr, nullptr).error(), "wrong host turn");
    auto cancelled = native_command::new_cancel_flag();
    cancelled->store(true);
    EXPECT_EQ(prep("read", {{"path", "a.txt"}}).execute_with_jobs("run-1", cancelled, nullptr).error(), "cancelled");
    auto pending = prep("read", {{"path", "a.txt"}});
    fs::rename(root_, base_ / "moved");
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0700);
    EXPECT_EQ(std::move(pending).execute_with_jobs("run-1", nullptr, nullptr).error(), "workspace identity changed");
}

TEST_F(BuiltinExecute, ContinuationPagesProveTheFileIsUnchanged) {
    std::string text;
    for (int i = 1; i <= 50; ++i) text += "line " + std::to_string(i) + "\n";
    put("long.txt", text);
    auto first = run("read", {{"path", "long.txt"}}, nullptr, 512);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["lines_returned"], 40);
    const std::string hash = (*first)["sha256"];
    const Json next = {{"path", "long.txt"}, {"offset", (*first)["next_offset"]}, {"expected_sha256", hash}};
    auto second = run("read", next, nullptr, 512);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["lines_returned"], 10);
    EXPECT_EQ((*second)["truncated"], false);
    put("long.txt", text + "more\n");
    EXPECT_EQ(run("read", next, nullptr, 512).error(),
              "read version conflict: file changed; restart at offset 1 without reusing prior pages");
}

TEST_F(BuiltinExecute, ApprovalExpiresAtItsDeadline) {
    put("a.txt", "x");
    base::ScopedManualClock manual;
    auto prepared = prep("read", {{"path", "a.txt"}});
    manual->advance(std::chrono::seconds(300));
    EXPECT_EQ(std::move(prepared).execute_with_jobs("run-1", nullptr, nullptr).error(), "tool approval expired");
}

TEST_F(BuiltinExecute, EditPublishesAndKeepsBackups) {
    put("src.txt", "alpha beta\n");
    const Json args = {{"path", "src.txt"}, {"expected_sha256", sha256("alpha beta\n")}, {"old_text", "beta"}, {"new_text", "gamma"}};
    auto unmoved = run("edit", args);
    ASSERT_TRUE(unmoved) << unmoved.error();
    EXPECT_EQ(slurp(root_ / "src.txt"), "alpha gamma\n");
    EXPECT_EQ((*unmoved)["sha256"], sha256("alpha gamma\n"));
    EXPECT_TRUE(unmoved->contains("restore"));
    EXPECT_FALSE(unmoved->contains("next"));
    EXPECT_EQ(slurp(root_ / (*unmoved)["backup_relative_path"].get<std::string>()), "alpha beta\n");

    const fs::path backups = base_ / "data" / "native-code-backups";
    auto edit = prep("edit", {{"path", "src.txt"}, {"expected_sha256", sha256("alpha gamma\n")}, {"old_text", "gamma"}, {"new_text", "delta"}});
    edit.set_backup_folder(backups);
    auto moved = std::move(edit).execute_with_jobs("run-1", nullptr, nullptr);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(moved->contains("next"));
    fs::path backup = (*moved)["backup_path"].get<std::string>();
    EXPECT_EQ(backup.parent_path(), backups);
    EXPECT_TRUE(backup.filename().string().ends_with("-src.txt.orig"));
    EXPECT_EQ(slurp(backup), "alpha gamma\n");
    EXPECT_EQ(fs::status(backups).permissions() & fs::perms::all, fs::perms::owner_all);

    // A file swapped for a symbolic link after preview is refused.
    auto stale = prep("edit", {{"path", "src.txt"}, {"expected_sha256", sha256("alpha delta\n")}, {"old_text", "delta"}, {"new_text", "x"}});
    put("copy.txt", "alpha delta\n");
    fs::remove(root_ / "src.txt");
    fs::create_symlink(root_ / "copy.txt", root_ / "src.txt");
    EXPECT_EQ(std::move(stale).execute_with_jobs("run-1", nullptr, nullptr).error(),
              "edit file identity changed after approval preview");
}

TEST_F(BuiltinExecute, BackupFolderKeepsThe300Newest) {
    const fs::path backups = base_ / "backups";
    fs::create_directories(backups);
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "00000000-%03d-x.orig", i);
        std::ofstream(backups / name) << i;
    }
    fs::create_directories(root_ / ".tavlinor-edit-1-1");
    put(".tavlinor-edit-1-1/original.utf8", "old");
    auto moved = move_backup(root_, "dir/f.txt", ".tavlinor-edit-1-1/original.utf8", backups);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->filename().string().ends_with("-dir__f.txt.orig"));
    EXPECT_FALSE(fs::exists(root_ / ".tavlinor-edit-1-1"));
    EXPECT_FALSE(fs::exists(backups / "00000000-000-x.orig"));
    EXPECT_TRUE(fs::exists(backups / "00000000-001-x.orig"));
    EXPECT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 300);

    // A staged copy outside a staging folder is left alone.
    put("plain.utf8", "x");
    EXPECT_FALSE(move_backup(root_, "f", "sub/plain.utf8", backups));
}

TEST_F(BuiltinExecute, ForegroundCommand) {
    auto ok = run("command", {{"command", "printf hi; printf err >&2"}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["ok"], true);
    EXPECT_EQ((*ok)["status"], "Completed");
    EXPECT_EQ((*ok)["stdout"], "hi");
    EXPECT_EQ((*ok)["stderr"], "err");
    EXPECT_EQ((*ok)["cwd"], fs::canonical(root_).string());
    auto slow = run("command", {{"command", "sleep 5"}, {"timeout_seconds", 1}});
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ((*slow)["ok"], false);
    EXPECT_EQ((*slow)["status"], "TimedOut");
    EXPECT_EQ(run("command", {{"command", "true"}, {"background", true}}).error(),
              "Background commands require a host run-owned registry");
    EXPECT_EQ(prep("process", {{"action", "status"}, {"jobId", "123e4567-e89b-42d3-a456-426614174000"}})
                  .execute_with_jobs("run-1", nullptr, nullptr)
                  .error(),
              "Process operations require a host run-owned registry");
}

TEST_F(BuiltinExecute, BackgroundJobsWithInputAndPages) {
    process::RunJobs jobs("run-1", [] { return false; });
    auto started = run("command", {{"command", "cat"}, {"background", true}, {"stdin", true}}, &jobs);
    ASSERT_TRUE(started) << started.error();
    const std::string id = (*started)["jobId"];
    auto write = run("process", {{"action", "write"}, {"jobId", id}, {"data", "hello wide \xe2\x82\xac"}, {"eof", true}}, &jobs);
    ASSERT_TRUE(write) << write.error();
    EXPECT_EQ((*write)["outcome"], "completed");
    EXPECT_EQ((*write)["stdin_closed"], true);

    Json done;
    for (int i = 0; i < 20; ++i) {
        done = *run("process", {{"action", "poll"}, {"jobId", id}}, &jobs);
        if (done["running"] == false) break;
    }
    ASSERT_EQ(done["running"], false) << done.dump();
    EXPECT_EQ(done["result"]["stdout"], "hello wide \xe2\x82\xac");

    // Pages: 12 bytes stop before the three-byte euro sign; the same request repeats the same page.
    auto page = [&](std::uint64_t offset, std::uint64_t max) {
        return run("process", {{"action", "poll"}, {"jobId", id}, {"stream", "stdout"}, {"offset", offset}, {"max_bytes", max}}, &jobs);
    };
    auto first = page(0, 12);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["text"], "hello wide ");
    EXPECT_EQ((*first)["next_offset"], 11);
    EXPECT_EQ((*page(0, 12))["next_offset"], 11);
    EXPECT_EQ(page(11, 2).error(), "max_bytes cannot fit the next UTF-8 character; retry this offset with max_bytes at least 4");
    auto last = page(11, 4);
    EXPECT_EQ((*last)["text"], "\xe2\x82\xac");
    EXPECT_EQ((*last)["stream_exhausted"], true);
    EXPECT_EQ((*last)["status"], "Completed");
    EXPECT_EQ(page(5, 4).error(), "Unissued output cursor");

    EXPECT_EQ(prep("process", {{"action", "status"}, {"jobId", id}}).execute_with_jobs("run-1", nullptr, nullptr).error(),
              "Process operations require a host run-owned registry");
    process::RunJobs other("run-2", [] { return false; });
    EXPECT_EQ(run("process", {{"action", "status"}, {"jobId", id}}, &other).error(), "Process belongs to another native run");
    EXPECT_EQ(run("process", {{"action", "status"}, {"jobId", "123e4567-e89b-42d3-a456-426614174000"}}, &jobs).error(),
              "Unknown process in this native run");
    EXPECT_EQ(run("process", {{"action", "write"}, {"jobId", id}, {"data", "x"}, {"eof", false}}, &jobs).error(),
              "Process is no longer running");
}

TEST_F(BuiltinExecute, ABackgroundJobLeavesNoProcessBehind) {
    process::RunJobs jobs("run-1", [] { return false; });
    auto started = run("command", {{"command", "sleep 321 >/dev/null 2>&1 & echo $!"}, {"background", true}}, &jobs);
    ASSERT_TRUE(started) << started.error();
    const std::string id = (*started)["jobId"];
    Json done;
    for (int i = 0; i < 20; ++i) {
        done = *run("process", {{"action", "poll"}, {"jobId", id}}, &jobs);
        if (done["running"] == false) break;
    }
    ASSERT_EQ(done["running"], false) << done.dump();
    EXPECT_EQ(done["result"]["status"], "Completed");
    pid_t pid = std::stoi(done["result"]["stdout"].get<std::string>());
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the job's background sleep " << pid << " still runs";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(BuiltinExecute, JobLimitsCancelAndDrop) {
    auto jobs = std::make_unique<process::RunJobs>("run-1", [] { return false; });
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto started = run("command", {{"command", "sleep 30"}, {"background", true}}, jobs.get());
        ASSERT_TRUE(started) << started.error();
        ids.push_back((*started)["jobId"]);
    }
    EXPECT_EQ(run("command", {{"command", "true"}, {"background", true}}, jobs.get()).error(),
              "Native run background job limit reached (2 active, 4 total)");
    auto status = run("process", {{"action", "status"}, {"jobId", ids[0]}}, jobs.get());
    EXPECT_EQ((*status)["running"], true);
    EXPECT_EQ((*status)["cancel_requested"], false);
    EXPECT_EQ(run("process", {{"action", "write"}, {"jobId", ids[0]}, {"data", "x"}, {"eof", false}}, jobs.get()).error(),
              "This command was not approved with stdin=true");

    Json cancelled = *run("process", {{"action", "cancel"}, {"jobId", ids[0]}}, jobs.get());
    for (int i = 0; i < 20 && cancelled["running"] == true; ++i)
        cancelled = *run("process", {{"action", "poll"}, {"jobId", ids[0]}}, jobs.get());
    ASSERT_EQ(cancelled["running"], false) << cancelled.dump();
    // The runner reports a stop either as a Cancelled result or as its Cancelled error.
    EXPECT_TRUE(cancelled.value("error", "") == "native background command: Cancelled" ||
                (cancelled.contains("result") && cancelled["result"]["status"] == "Cancelled"))
        << cancelled.dump();

    // Two more may start (one still running), then the total of four is reached.
    ASSERT_TRUE(run("command", {{"command", "true"}, {"background", true}}, jobs.get()));
    Json third;
    test_support::wait_until([&] {  // once a finished job makes room
        auto started = run("command", {{"command", "true"}, {"background", true}}, jobs.get());
        if (started) third = *started;
        return started.has_value();
    });
    ASSERT_TRUE(third.contains("jobId"));
    EXPECT_EQ(run("command", {{"command", "true"}, {"background", true}}, jobs.get()).error(),
              "Native run background job limit reached (2 active, 4 total)");

    // Dropping the registry stops the still-running sleep and joins its worker.
    jobs.reset();
}

TEST(ProcessStreamPages, IncompleteCharactersWaitUntilTheStreamIsFinal) {
    process::Stream stream;
    const std::string retained = "ab\xe2\x82";  // the first two bytes of a three-byte character
    auto running = stream.page(retained, 0, false, 16);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->text, "ab");
    EXPECT_EQ(running->end, 2u);
    auto empty = stream.page(retained, 2, false, 16);
    EXPECT_EQ(empty->end, 2u);  // nothing new yet; not recorded
    auto last = stream.page(retained, 2, true, 16);
    EXPECT_EQ(last->text, "\xef\xbf\xbd");
    EXPECT_TRUE(last->replaced);
    EXPECT_EQ(last->end, 4u);

    // Invalid bytes inside a window are kept and replaced one maximal sequence at a time.
    process::Stream bad;
    auto mixed = bad.page("\xe2\x82" "A\x80", 0, false, 16);
    EXPECT_EQ(mixed->text, "\xef\xbf\xbd" "A\xef\xbf\xbd");
    EXPECT_EQ(mixed->end, 4u);

    process::Stream wide;
    EXPECT_EQ(wide.page("\xf0\x9f\x98\x80", 0, false, 2).error(),
              "max_bytes cannot fit the next UTF-8 character; retry this offset with max_bytes at least 4");
    EXPECT_EQ(wide.page("\xf0\x9f\x98\x80", 0, false, 4)->end, 4u);
}

TEST_F(BuiltinExecute, TwoBackupsInOneMillisecondAreBothKept) {
    base::ScopedManualClock manual;  // time stands still: both moves share one stamp
    const fs::path backups = base_ / "backups";
    std::vector<fs::path> moved;
    for (const char* content : {"first", "second"}) {
        fs::create_directories(root_ / ".tavlinor-edit-1-1");
        put(".tavlinor-edit-1-1/original.utf8", content);
        auto to = move_backup(root_, "f.txt", ".tavlinor-edit-1-1/original.utf8", backups);
        ASSERT_TRUE(to);
        moved.push_back(*to);
    }
    ASSERT_NE(moved[0], moved[1]);
    EXPECT_TRUE(moved[1].filename().string().ends_with("-f.txt-1.orig"));
    EXPECT_EQ(slurp(moved[0]), "first");
    EXPECT_EQ(slurp(moved[1]), "second");
    struct stat st{};
    ASSERT_EQ(::stat(moved[1].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
