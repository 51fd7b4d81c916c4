#include "platform/applescript.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"

extern char** environ;

namespace platform::applescript {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::expected<ProgramOutcome, ProgramError> run_program(const std::vector<std::string>& argv,
                                                        std::optional<std::string_view> input,
                                                        const ProgramLimits& limits) {
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto fail_start = [&](int err) {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return std::unexpected(ProgramError{Stage::start, base::os_error_text(err)});
    };
    if (limits.capture) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
            return fail_start(errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (limits.capture) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a time-out stops what it started too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail_start(rc);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);

    ProgramOutcome outcome;
    auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    auto kill_group = [&] { ::kill(-pid, SIGKILL); };

    if (limits.capture && input) {
        // Scripts are small: the pipe holds them while the child starts. (The
        // process ignores SIGPIPE, so a child that exits early shows as EPIPE.)
        std::size_t off = 0;
        while (off < input->size()) {
            ssize_t n = ::write(in_pipe[1], input->data() + off, input->size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                close_fd(in_pipe[1]);
                close_fd(out_pipe[0]);
                close_fd(err_pipe[0]);
                kill_group();
                ::waitpid(pid, nullptr, 0);
                return std::unexpected(ProgramError{Stage::write, base::os_error_text(err)});
            }
            off += static_cast<std::size_t>(n);
        }
    }
    close_fd(in_pipe[1]);

    if (limits.capture) {
        while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                outcome.timed_out = true;
                kill_group();
                break;
            }
            pollfd fds[2];
            int n = 0;
            int map[2];
            if (out_pipe[0] >= 0) { fds[n] = {out_pipe[0], POLLIN, 0}; map[n++] = 1; }
            if (err_pipe[0] >= 0) { fds[n] = {err_pipe[0], POLLIN, 0}; map[n++] = 2; }
            int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (r < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                kill_group();
                ::waitpid(pid, nullptr, 0);
                close_fd(out_pipe[0]);
                close_fd(err_pipe[0]);
                return std::unexpected(ProgramError{Stage::read, base::os_error_text(err)});
            }
            for (int i = 0; i < n; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                int& fd = map[i] == 1 ? out_pipe[0] : err_pipe[0];
                std::string& sink = map[i] == 1 ? outcome.out : outcome.err;
                char buf[16384];
                ssize_t got = ::read(fd, buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    close_fd(fd);
                    continue;
                }
                sink.append(buf, static_cast<std::size_t>(got));
                if (sink.size() > limits.output_limit) {
                    sink.resize(limits.output_limit);
                    outcome.output_limited = true;
                }
            }
            if (outcome.output_limited) {
                kill_group();
                break;
            }
        }
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
    }

    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, limits.capture ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(ProgramError{Stage::read, base::os_error_text(errno)});
        // Not capturing: wait in slices so the time limit still applies.
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome.timed_out = true;
            kill_group();
        }
        ::usleep(10000);
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::expected<ProgramOutcome, ProgramError> ProcessRunner::run(std::string_view script) {
    return run_program({"osascript", "-"}, script, limits_);
}

void SimulatedRunner::answer(std::string script, std::expected<ProgramOutcome, ProgramError> outcome) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(std::move(script), std::move(outcome));
}
void SimulatedRunner::fallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}
std::vector<std::string> SimulatedRunner::scripts_run() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}
std::expected<ProgramOutcome, ProgramError> SimulatedRunner::run(std::string_view script) {
    Handler fb;
    {
        std::lock_guard lock(mutex_);
        scripts_.emplace_back(script);
        if (auto it = answers_.find(script); it != answers_.end()) return it->second;
        fb = fallback_;
    }
    if (fb) return fb(script);
    return std::unexpected(ProgramError{Stage::start, base::os_error_text(ENOENT)});
}

namespace {
std::mutex& runner_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Runner>& runner_slot() {
    static std::shared_ptr<Runner> r = std::make_shared<ProcessRunner>();
    return r;
}
}  // namespace

std::shared_ptr<Runner> runner() {
    std::lock_guard lock(runner_mutex());
    return runner_slot();
}
void set_runner(std::shared_ptr<Runner> r) {
    std::lock_guard lock(runner_mutex());
    runner_slot() = r ? std::move(r) : std::make_shared<ProcessRunner>();
}

}  // namespace platform::applescript
