#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env, bool pipe_stdin) {
    if (argv.empty()) throw std::runtime_error("spawn: no program");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : extra_env)
            if (extra.substr(0, extra.find('=')) == name) replaced = true;
        if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());

    // Close-on-exec pipes, so that no other child inherits them; dup2 onto the
    // child's own standard streams clears the flag there.
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    stdout_ = out[0];
    if (pipe_stdin) {
        ::close(in[0]);
        stdin_ = in[1];
    }
    if (rc != 0) {
        pid_ = -1;
        close_fd(stdout_);
        close_fd(stdin_);
        throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    close_fd(stdin_);
    close_fd(stdout_);
    if (pid_ > 0 && !reaped_) terminate();
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (stdout_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdout_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[256];
        ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_stdin() { close_fd(stdin_); }

void ChildProcess::close_stdout() { close_fd(stdout_); }

int ChildProcess::wait() {
    if (pid_ > 0 && !reaped_) {
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return status_;
}

int ChildProcess::terminate() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
    return wait();
}

int read_port_line(ChildProcess& child, const std::string& prefix, const std::string& what) {
    std::optional<std::string> line = child.read_line();
    if (!line || line->rfind(prefix, 0) != 0) throw std::runtime_error(what + " did not start: " + line.value_or(""));
    return std::stoi(line->substr(prefix.size()));
}

}  // namespace test_support
