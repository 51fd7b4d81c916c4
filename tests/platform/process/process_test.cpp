// The process runner, with real programs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace proc = platform::process;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tavlinor-process-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read_all(proc::UniqueFd& fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (bounded) until `path` holds a line.
std::string wait_for_line(const fs::path& path, std::chrono::seconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::string text = slurp(path);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::yield();
    }
    return {};
}

}  // namespace

TEST(ProcessTest, PipesEnvironmentFolderAndStatus) {
    TempDir dir;
    for (bool contain : {false, true}) {
        proc::Spawn request;
        request.argv = {"/bin/sh", "-c", "read line; echo \"$line $ONLY $(pwd)\"; echo err >&2; exit 3"};
        request.env = std::vector<std::string>{"ONLY=this"};
        request.cwd = dir.path;
        request.in = request.out = request.err = proc::Stdio::pipe;
        request.new_group = true;
        request.contain = contain;
        auto child = proc::spawn(request);
        ASSERT_TRUE(child) << child.error();
        ASSERT_EQ(::write(child->stdin_pipe().get(), "hi\n", 3), 3);
        child->stdin_pipe().reset();
        EXPECT_EQ(read_all(child->stdout_pipe()), "hi this " + dir.path.string() + "\n") << contain;
        EXPECT_EQ(read_all(child->stderr_pipe()), "err\n");
        auto status = child->wait();
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 3);
    }
}

TEST(ProcessTest, StartFailuresCarryTheSystemText) {
    TempDir dir;
    for (bool contain : {false, true}) {
        proc::Spawn missing;
        missing.argv = {(dir.path / "missing").string()};
        missing.contain = contain;
        auto r = proc::spawn(missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

        proc::Spawn bad_folder;
        bad_folder.argv = {"/bin/true"};
        bad_folder.cwd = dir.path / "no-such-folder";
        bad_folder.contain = contain;
        auto c = proc::spawn(bad_folder);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), "No such file or directory (os error 2)");
    }
    auto detached = proc::spawn_detached(dir.path / "missing", {"missing"});
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), "No such file or directory (os error 2)");
}

TEST(ProcessTest, DetachedProgramRunsInItsOwnSessionAndIsNotOurChild) {
    TempDir dir;
    auto out = dir.path / "out";
    ASSERT_TRUE(proc::spawn_detached("/bin/sh", {"sh", "-c", "read pid comm state ppid pgrp sid rest < /proc/$$/stat; echo \"$sid $ppid\" > " + out.string()}));
    std::string line = wait_for_line(out);
    ASSERT_FALSE(line.empty());
    std::istringstream in(line);
    pid_t sid = 0, parent = 0;
    in >> sid >> parent;
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_NE(parent, ::getpid());
}

TEST(ProcessTest, BoundedRunStopsAtItsLimits) {
    proc::RunLimits limits{500ms, 4096, true};
    auto echoed = proc::run({"cat"}, std::string_view("script"), limits);
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->exited);
    EXPECT_EQ(echoed->out, "script");
    auto slow = proc::run({"sleep", "30"}, std::nullopt, limits);
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->timed_out);
    EXPECT_FALSE(slow->exited);
    auto loud = proc::run({"yes"}, std::nullopt, limits);
    ASSERT_TRUE(loud);
    EXPECT_TRUE(loud->output_limited);
    EXPECT_EQ(loud->out.size(), 4096u);
}
