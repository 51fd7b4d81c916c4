// The subprocess runner, exercised with real processes and observed from
// outside through /proc.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "features/command/api/command.hpp"
#include "core/quit/shutdown.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace native_command;

namespace {

CommandSpec shell(std::string script, std::chrono::nanoseconds timeout = 20s,
                  std::size_t max_output = kMaxOutputBytes) {
    CommandSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.cwd = "/tmp";
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.timeout = timeout;
    spec.max_output_bytes = max_output;
    return spec;
}

Outcome<CommandResult> run(const CommandSpec& spec, CancelFlag cancel = new_cancel_flag(),
                           Instant expires_at = base::mono_now() + 60s) {
    auto grant = CommandGrant::from_user_approval("turn-1", spec, expires_at);
    if (!grant) return std::unexpected(grant.error());
    return execute(std::move(*grant), "turn-1", spec, cancel);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = s.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream in(s.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;  // [0]=state [1]=ppid [2]=pgrp
}

std::string comm_of(pid_t pid) {
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

// Live (not zombie) processes whose process group is `pgrp`.
std::vector<pid_t> group_members(pid_t pgrp) {
    std::vector<pid_t> out;
    for (auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        auto f = stat_fields(pid);
        if (f.size() > 2 && std::stoi(f[2]) == pgrp && f[0] != "Z") out.push_back(pid);
    }
    return out;
}

// Waits until a process started by this one (its child, or the child of the
// runner's supervisor) with the given command name appears.
pid_t find_child(const std::string& comm, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (auto& entry : fs::directory_iterator("/proc")) {
            pid_t pid = std::atoi(entry.path().filename().c_str());
            if (pid <= 0) continue;
            auto f = stat_fields(pid);
            if (f.size() < 2 || comm_of(pid) != comm) continue;
            pid_t parent = std::stoi(f[1]);
            if (parent == getpid()) return pid;
            auto pf = stat_fields(parent);
            if (pf.size() > 1 && std::stoi(pf[1]) == getpid()) return pid;
        }
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

// Programs are started under their canonical path, so /bin/sh shows as the
// shell it links to.
std::string shell_name() { return fs::canonical("/bin/sh").filename().string(); }

std::string status_line(pid_t pid, const std::string& key) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) {
            auto v = line.substr(key.size() + 1);
            return v.substr(v.find_first_not_of(" \t"));
        }
    return {};
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tavlinor-runner-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(CommandSpecTest, NormalizeRefusesBeforeTouchingTheFileSystem) {
    struct Case {
        const char* name;
        std::function<void(CommandSpec&)> change;
        bool ok;
    };
    const Case cases[] = {
        {"600 s", [](CommandSpec& s) { s.timeout = 600s; }, true},
        {"1 ns", [](CommandSpec& s) { s.timeout = 1ns; }, true},
        {"600 s + 1 ns", [](CommandSpec& s) { s.timeout = 600s + 1ns; }, false},
        {"601 s", [](CommandSpec& s) { s.timeout = 601s; }, false},
        {"0 s", [](CommandSpec& s) { s.timeout = 0s; }, false},
        {"1 byte", [](CommandSpec& s) { s.max_output_bytes = 1; }, true},
        {"1 MiB", [](CommandSpec& s) { s.max_output_bytes = 1'048'576; }, true},
        {"0 bytes", [](CommandSpec& s) { s.max_output_bytes = 0; }, false},
        {"1 MiB + 1", [](CommandSpec& s) { s.max_output_bytes = 1'048'577; }, false},
        {"relative program", [](CommandSpec& s) { s.program = "sh"; }, false},
        {"relative cwd", [](CommandSpec& s) { s.cwd = "tmp"; }, false},
        {"NUL in argument", [](CommandSpec& s) { s.args.push_back(std::string("a\0b", 3)); }, false},
        {"empty env name", [](CommandSpec& s) { s.env[""] = "x"; }, false},
        {"= in env name", [](CommandSpec& s) { s.env["A=B"] = "x"; }, false},
        {"NUL in env name", [](CommandSpec& s) { s.env[std::string("A\0", 2)] = "x"; }, false},
        {"NUL in env value", [](CommandSpec& s) { s.env["A"] = std::string("x\0", 2); }, false},
        {"program is a directory", [](CommandSpec& s) { s.program = "/tmp"; }, false},
        {"cwd is a file", [](CommandSpec& s) { s.cwd = "/bin/sh"; }, false},
    };
    for (const auto& c : cases) {
        CommandSpec spec = shell("true");
        c.change(spec);
        auto r = normalize_spec(spec);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok && !r) {
            EXPECT_EQ(r.error().kind, CommandError::Kind::InvalidSpec) << c.name;
        }
    }
}

TEST(CommandSpecTest, MissingProgramIsAnIoErrorWithTheErrorNumber) {
    CommandSpec spec = shell("true");
    spec.program = "/nonexistent/tavlinor-program";
    auto r = normalize_spec(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().diagnostic(), "Io(\"No such file or directory (os error 2)\")");
}

TEST(CommandSpecTest, DiagnosticTextsEscapeTheIoMessage) {
    EXPECT_EQ(CommandError::io("say \"hi\"\\\t\r\n\x01").diagnostic(),
              "Io(\"say \\\"hi\\\"\\\\\\t\\r\\n\\u{1}\")");
    EXPECT_EQ(CommandError::changed_command().diagnostic(), "ChangedCommand");
    EXPECT_EQ(status_text(CommandStatus::CleanupIncomplete), "CleanupIncomplete");
}

TEST(CommandGrantTest, GrantIsBoundToTurnDeadlineAndCanonicalCommand) {
    TempDir dir;
    fs::create_symlink("/bin/true", dir.path / "tool");
    CommandSpec spec = shell("x");
    spec.program = dir.path / "tool";
    spec.args = {};

    EXPECT_EQ(CommandGrant::from_user_approval("  \t", spec, base::mono_now() + 10s).error().kind,
              CommandError::Kind::ExpiredGrant);
    EXPECT_EQ(CommandGrant::from_user_approval("a", spec, base::mono_now()).error().kind,
              CommandError::Kind::ExpiredGrant);

    auto grant = CommandGrant::from_user_approval(" a", spec, base::mono_now() + 10s);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->approval_id(), " a");
    EXPECT_EQ(grant->spec().program, fs::canonical("/bin/true"));
    // Presenting the identifier without its space is another turn.
    EXPECT_EQ(execute(std::move(*grant), "a", spec, new_cancel_flag()).error().kind,
              CommandError::Kind::WrongTurn);

    // The link path still matches while it points where it did.
    auto same = CommandGrant::from_user_approval("a", spec, base::mono_now() + 10s);
    auto ran = execute(std::move(*same), "a", spec, new_cancel_flag());
    ASSERT_TRUE(ran) << ran.error().diagnostic();
    EXPECT_EQ(ran->status, CommandStatus::Completed);

    auto relinked = CommandGrant::from_user_approval("a", spec, base::mono_now() + 10s);
    fs::remove(dir.path / "tool");
    fs::create_symlink("/bin/false", dir.path / "tool");
    EXPECT_EQ(execute(std::move(*relinked), "a", spec, new_cancel_flag()).error().kind,
              CommandError::Kind::ChangedCommand);

    auto changed = CommandGrant::from_user_approval("a", spec, base::mono_now() + 10s);
    CommandSpec other = spec;
    other.timeout = 21s;
    EXPECT_EQ(execute(std::move(*changed), "a", other, new_cancel_flag()).error().kind,
              CommandError::Kind::ChangedCommand);

    auto with_input = CommandGrant::with_stdin_approval("a", spec, base::mono_now() + 10s, true);
    EXPECT_EQ(execute(std::move(*with_input), "a", spec, new_cancel_flag()).error().kind,
              CommandError::Kind::InvalidSpec);
}

TEST(RunnerTest, ExitStatusesAndExitCodes) {
    auto failed = run(shell("printf ab; printf cd >&2; exit 3"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, CommandStatus::Failed);
    EXPECT_EQ(failed->exit_code, 3);
    EXPECT_EQ(failed->stdout_bytes, "ab");
    EXPECT_EQ(failed->stderr_bytes, "cd");
    EXPECT_FALSE(failed->output_truncated);

    auto signalled = run(shell("kill -9 $$"));
    ASSERT_TRUE(signalled);
    EXPECT_EQ(signalled->status, CommandStatus::Failed);
    EXPECT_FALSE(signalled->exit_code);

    // No input channel: standard input is the null device, so cat ends at once.
    auto cat = run(shell("cat; echo done"));
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->status, CommandStatus::Completed);
    EXPECT_EQ(cat->exit_code, 0);
    EXPECT_EQ(cat->stdout_bytes, "done\n");
}

TEST(RunnerTest, ChildEnvironmentIsExactlyTheSpecs) {
    CommandSpec spec = shell("");
    spec.program = "/usr/bin/env";
    spec.args = {};
    spec.env = {};
    auto empty = run(spec);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stdout_bytes, "");

    spec.env = {{"B", "2"}, {"A", "1 = one"}};
    auto two = run(spec);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->stdout_bytes, "A=1 = one\nB=2\n");
}

TEST(RunnerTest, OutputLimitKeepsExactlyTheLimitAndKillsTheChild) {
    CommandSpec spec = shell("exec yes", 20s, 100'000);
    auto r = run(spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, CommandStatus::OutputLimit);
    EXPECT_TRUE(r->output_truncated);
    EXPECT_FALSE(r->exit_code);
    EXPECT_EQ(r->stdout_bytes.size() + r->stderr_bytes.size(), 100'000u);

    // Both streams share the limit.
    auto both = run(shell("printf 1234567; printf abcdefgh >&2", 20s, 10));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->stdout_bytes + both->stderr_bytes, "1234567abc");
    EXPECT_EQ(both->status, CommandStatus::OutputLimit);
}

TEST(RunnerTest, TimeoutKillsTheWholeProcessGroup) {
    auto started = base::mono_now();
    auto future = std::async(std::launch::async, [] { return run(shell("sleep 30 & sleep 30", 1s)); });
    pid_t pid = find_child(shell_name());
    ASSERT_GT(pid, 0);
    auto r = future.get();
    auto took = base::mono_now() - started;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, CommandStatus::TimedOut);
    EXPECT_FALSE(r->exit_code);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(group_members(pid).empty());
}

TEST(RunnerTest, GrantDeadlineDuringTheRunIsATimeout) {
    auto r = run(shell("sleep 30"), new_cancel_flag(), base::mono_now() + 300ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, CommandStatus::TimedOut);
}

TEST(RunnerTest, CancelBeforeAndDuringTheRun) {
    auto raised = new_cancel_flag();
    raised->store(true);
    auto before = run(shell("touch /tmp/never-created-by-runner-test"), raised);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind, CommandError::Kind::Cancelled);
    EXPECT_FALSE(fs::exists("/tmp/never-created-by-runner-test"));

    auto cancel = new_cancel_flag();
    auto future =
        std::async(std::launch::async, [cancel] { return run(shell("echo started; exec sleep 30"), cancel); });
    pid_t pid = find_child("sleep");  // the echo is done once the shell became sleep
    ASSERT_GT(pid, 0);
    cancel->store(true);
    auto r = future.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, CommandStatus::Cancelled);
    EXPECT_EQ(r->stdout_bytes, "started\n");
    EXPECT_TRUE(group_members(pid).empty());
}

// Whatever a command leaves behind is killed and reaped by the time the run
// returns: what stayed in its process group, what left it with setsid, and
// what was orphaned on the way. A leftover that holds the output pipe still
// makes the run CleanupIncomplete after the 500 ms drain.
TEST(RunnerTest, LeftoversAreKilledWhenTheCommandEnds) {
    struct Case {
        const char* name;
        std::string script;  // {f}: the file the leftover writes its pid to
        CommandStatus status;
        bool truncated;
        std::chrono::nanoseconds timeout = 20s;
    };
    const std::string wait_f = "while [ ! -s {f} ]; do :; done";
    const std::string own_session = "setsid sh -c 'echo $$ > {f}; exec sleep 321' >/dev/null 2>&1";
    const Case cases[] = {
        {"group, holding stdout", "sleep 321 & echo $! > {f}; echo hi", CommandStatus::CleanupIncomplete, true},
        {"group, redirected", "sleep 321 >/dev/null 2>&1 & echo $! > {f}; echo hi", CommandStatus::Completed, false},
        {"own session", own_session + " & " + wait_f + "; echo hi", CommandStatus::Completed, false},
        {"own session, orphaned", "(" + own_session + " &); " + wait_f + "; echo hi", CommandStatus::Completed,
         false},
        {"own session, holding stdout", "setsid sh -c 'echo $$ > {f}; exec sleep 321' & " + wait_f + "; echo hi",
         CommandStatus::CleanupIncomplete, true},
        {"own session, time-out", own_session + " & " + wait_f + "; echo hi; sleep 30", CommandStatus::TimedOut,
         false, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto pidfile = dir.path / "pid";
        std::string script = c.script;
        for (auto at = script.find("{f}"); at != std::string::npos; at = script.find("{f}"))
            script.replace(at, 3, pidfile.string());
        auto r = run(shell(script, c.timeout));
        ASSERT_TRUE(r) << r.error().diagnostic();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->output_truncated, c.truncated);
        EXPECT_EQ(r->stdout_bytes, "hi\n");
        std::string text = read_file(pidfile);
        ASSERT_FALSE(text.empty());
        pid_t leftover = std::stoi(text);
        errno = 0;
        EXPECT_EQ(::kill(leftover, 0), -1) << "pid " << leftover << " still exists";
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(RunnerTest, ChildStartsCleanInANewGroup) {
    // A descriptor of ours without close-on-exec, a blocked signal and an
    // ignored SIGPIPE must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto cancel = new_cancel_flag();
    CommandSpec spec = shell("");
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    spec.env = {{"ONLY", "this"}};
    auto future = std::async(std::launch::async, [cancel, spec] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        return run(spec, cancel);
    });
    pid_t pid = find_child("sleep");
    ASSERT_GT(pid, 0);

    std::set<std::string> fds;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(e.path().filename().string());
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    EXPECT_EQ(stat_fields(pid)[2], std::to_string(pid)) << "leader of its own process group";
    EXPECT_EQ(status_line(pid, "SigBlk"), "0000000000000000");
    // Every standard signal, SIGPIPE above all, is at its default action (the
    // C library's own real-time signals are its business).
    auto ignored = std::stoull(status_line(pid, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << std::hex << ignored;
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/environ"), std::string("ONLY=this\0", 10));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/tmp");

    cancel->store(true);
    auto r = future.get();
    ::close(leaked);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, CommandStatus::Cancelled);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child is reaped";
}

TEST(RunnerTest, SpawnFailureIsAnIoError) {
    TempDir dir;
    auto program = dir.path / "not-executable";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    CommandSpec spec = shell("");
    spec.program = program;
    auto r = run(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().diagnostic(), "Io(\"Permission denied (os error 13)\")");
}

TEST(RunnerTest, SystemProbeRunsWithItsFixedEnvironmentAndHonoursAQuit) {
    auto probe = [] { return Outcome<CommandSpec>(system_probe_spec("/usr/bin/env", {})); };
    auto r = execute_system_probe(probe, base::mono_now() + 10s, new_cancel_flag());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "LANG=C\nLC_ALL=C\n");

    EXPECT_EQ(execute_system_probe(probe, base::mono_now() - 1s, new_cancel_flag()).error().kind,
              CommandError::Kind::ExpiredGrant);

    bool built = false;
    // An unconfirmed child exit blocks admission exactly as a pending quit does.
    native_child_queue::EXIT_UNCERTAIN.store(true);
    auto blocked = execute_system_probe([&] { built = true; return probe(); }, base::mono_now() + 10s,
                                        new_cancel_flag());
    native_child_queue::EXIT_UNCERTAIN.store(false);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, CommandError::Kind::Cancelled);
    EXPECT_FALSE(built);
}
