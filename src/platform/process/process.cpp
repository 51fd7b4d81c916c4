#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/files.hpp"

extern char** environ;

namespace platform::process {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::last_os_error());
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// What a spawn needs as C strings, built before any fork.
struct Prepared {
    std::string program;
    std::vector<std::string> argv_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env = nullptr;
    std::string cwd;

    explicit Prepared(const Spawn& request) {
        argv_storage = request.argv;
        program = request.program.empty() ? (argv_storage.empty() ? std::string() : argv_storage[0])
                                          : request.program.native();
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (request.env) {
            env_storage = *request.env;
            for (auto& e : env_storage) envp.push_back(e.data());
            envp.push_back(nullptr);
            env = envp.data();
        } else {
            env = environ;
        }
        cwd = request.cwd.native();
    }
};

// The three pipes (or none) of a spawn; child ends are closed in the parent
// once the child has started.
struct Pipes {
    UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
};

Result<Pipes> make_pipes(const Spawn& request) {
    Pipes p;
    if (request.in == Stdio::pipe) {
        auto made = TRY(make_pipe());
        p.in_read = std::move(made.first);
        p.in_write = std::move(made.second);
    }
    if (request.out == Stdio::pipe) {
        auto made = TRY(make_pipe());
        p.out_read = std::move(made.first);
        p.out_write = std::move(made.second);
    }
    if (request.err == Stdio::pipe) {
        auto made = TRY(make_pipe());
        p.err_read = std::move(made.first);
        p.err_write = std::move(made.second);
    }
    return p;
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false, attr_ok = false;
    ~SpawnResources() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// posix_spawn: the child is ours directly.
Result<pid_t> spawn_direct(const Spawn& request, Prepared& prepared, Pipes& pipes) {
    SpawnResources res;
    if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0) return base::fail(base::os_error_text(rc));
    res.actions_ok = true;
    if (int rc = posix_spawnattr_init(&res.attr); rc != 0) return base::fail(base::os_error_text(rc));
    res.attr_ok = true;

    int rc = 0;
    auto place = [&](Stdio mode, const UniqueFd& fd, int target, int null_flags) {
        if (rc) return;
        if (mode == Stdio::pipe)
            rc = posix_spawn_file_actions_adddup2(&res.actions, fd.get(), target);
        else if (mode == Stdio::null)
            rc = posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null", null_flags, 0);
    };
    place(request.in, pipes.in_read, STDIN_FILENO, O_RDONLY);
    place(request.out, pipes.out_write, STDOUT_FILENO, O_WRONLY);
    place(request.err, pipes.err_write, STDERR_FILENO, O_WRONLY);
    if (!rc && !prepared.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&res.actions, prepared.cwd.c_str());
    // Descriptors other threads may have opened without close-on-exec.
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3);
    if (rc) return base::fail(base::os_error_text(rc));

    short flags = 0;
    if (request.new_group) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (request.reset_signals) flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    rc = posix_spawnattr_setflags(&res.attr, flags);
    if (!rc && request.new_group) rc = posix_spawnattr_setpgroup(&res.attr, 0);
    if (!rc && request.reset_signals) rc = posix_spawnattr_setsigmask(&res.attr, &mask);
    if (!rc && request.reset_signals) rc = posix_spawnattr_setsigdefault(&res.attr, &defaults);
    if (rc) return base::fail(base::os_error_text(rc));

    pid_t pid = -1;
    rc = request.search_path
             ? posix_spawnp(&pid, prepared.program.c_str(), &res.actions, &res.attr, prepared.argv.data(), prepared.env)
             : posix_spawn(&pid, prepared.program.c_str(), &res.actions, &res.attr, prepared.argv.data(), prepared.env);
    if (rc) return base::fail(base::os_error_text(rc));
    return pid;
}

// ---- the supervisor of a contained child ----------------------------------------
//
// Everything from the fork on runs in a copy of a multi-threaded process, so
// it keeps to async-signal-safe system calls: no allocation, no locks, no
// stdio. The supervisor talks to the application through two pipes: it writes
// fixed-size reports, and it ends everything once the control pipe closes
// (the application closed it, or the application is gone).

enum ReportKind : int { kStarted = 1, kStartFailed = 2, kEnded = 3 };
struct Report {
    int kind;
    int value;
};

void write_all(int fd, const void* data, std::size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void close_range_from(unsigned first, unsigned last) {
    if (first <= last) ::syscall(SYS_close_range, first, last, 0u);
}

// Closes every descriptor from 3 on except `keep` (ascending, at most 2).
void close_all_but(const int* keep, int count) {
    unsigned next = 3;
    for (int i = 0; i < count; ++i) {
        if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < next) continue;
        if (static_cast<unsigned>(keep[i]) > next) close_range_from(next, static_cast<unsigned>(keep[i]) - 1);
        next = static_cast<unsigned>(keep[i]) + 1;
    }
    close_range_from(next, ~0u);
}

void place_stdio(Stdio mode, int fd, int target, int null_flags) {
    if (mode == Stdio::pipe) {
        if (fd == target)
            ::fcntl(fd, F_SETFD, 0);
        else
            ::dup2(fd, target);
    } else if (mode == Stdio::null) {
        int null = ::open("/dev/null", null_flags | O_CLOEXEC);
        if (null >= 0 && null != target) {
            ::dup2(null, target);
            ::close(null);
        } else if (null == target) {
            ::fcntl(null, F_SETFD, 0);
        }
    }
}

void default_signals() {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The pids of this process's children, from /proc; -1 when they cannot be read.
int list_children(pid_t self, pid_t* out, int capacity) {
    char path[64];
    // "/proc/<pid>/task/<pid>/children", built without stdio.
    char digits[16];
    int nd = 0;
    for (pid_t v = self; v > 0 && nd < 16; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
    int len = 0;
    auto put = [&](const char* s) {
        while (*s && len < 63) path[len++] = *s++;
    };
    auto put_pid = [&] {
        for (int i = nd - 1; i >= 0 && len < 63; --i) path[len++] = digits[i];
    };
    put("/proc/");
    put_pid();
    put("/task/");
    put_pid();
    put("/children");
    path[len] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int count = 0;
    long current = -1;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                current = (current < 0 ? 0 : current * 10) + (c - '0');
            } else if (current >= 0) {
                if (count < capacity) out[count++] = static_cast<pid_t>(current);
                current = -1;
            }
        }
    }
    if (current >= 0 && count < capacity) out[count++] = static_cast<pid_t>(current);
    ::close(fd);
    return count;
}

int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED: return (info.si_status & 0xff) << 8;
        case CLD_KILLED: return info.si_status & 0x7f;
        case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
        default: return info.si_status & 0x7f;
    }
}

void on_child_signal(int) {}

// fork() of a process that is itself a fork of a multi-threaded one: the raw
// system call, so that no fork handler of a library runs here and waits for a
// lock that a thread of the application held when it forked.
pid_t fork_again() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0)); }

[[noreturn]] void exec_command(const Spawn& request, Prepared& prepared, Pipes& pipes, int error_fd) {
    if (request.new_group) ::setpgid(0, 0);
    // Always from default actions and an empty mask: the signals the
    // supervisor ignores must not pass on to the command.
    default_signals();
    place_stdio(request.in, pipes.in_read.get(), STDIN_FILENO, O_RDONLY);
    place_stdio(request.out, pipes.out_write.get(), STDOUT_FILENO, O_WRONLY);
    place_stdio(request.err, pipes.err_write.get(), STDERR_FILENO, O_WRONLY);
    if (!prepared.cwd.empty() && ::chdir(prepared.cwd.c_str()) != 0) {
        int err = errno;
        write_all(error_fd, &err, sizeof err);
        ::_exit(127);
    }
    int keep[1] = {error_fd};
    close_all_but(keep, 1);
    if (request.search_path)
        ::execvpe(prepared.program.c_str(), prepared.argv.data(), prepared.env);
    else
        ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.env);
    int err = errno;
    write_all(error_fd, &err, sizeof err);
    ::_exit(127);
}

// Kills every child of the supervisor until none is left. Each killed
// process's own children are re-parented to the supervisor (it is a subreaper)
// and found on the next round.
void kill_remaining(pid_t self) {
    pid_t children[512];
    for (;;) {
        int n = list_children(self, children, 512);
        if (n < 0) {
            // No /proc: reap what has already ended, never block on the rest.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return;
        }
        if (n == 0) return;
        for (int i = 0; i < n; ++i) {
            // A process that leads its own group (after setsid) takes its
            // group with it.
            if (::getpgid(children[i]) == children[i]) ::kill(-children[i], SIGKILL);
            ::kill(children[i], SIGKILL);
        }
        // Reap one that ended (they all will), then look again.
        while (::waitpid(-1, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

[[noreturn]] void supervise(const Spawn& request, Prepared& prepared, Pipes& pipes, int report_fd, int control_fd) {
    // Signals meant for the application's terminal group must not end the
    // supervisor before it has ended the command: it follows the control pipe.
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
    struct sigaction chld;
    std::memset(&chld, 0, sizeof chld);
    chld.sa_handler = on_child_signal;
    ::sigaction(SIGCHLD, &chld, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        Report r{kStartFailed, errno};
        write_all(report_fd, &r, sizeof r);
        ::_exit(0);
    }
    pid_t command = fork_again();
    if (command < 0) {
        Report r{kStartFailed, errno};
        write_all(report_fd, &r, sizeof r);
        ::_exit(0);
    }
    if (command == 0) {
        ::close(error_pipe[0]);
        ::close(report_fd);
        ::close(control_fd);
        exec_command(request, prepared, pipes, error_pipe[1]);
    }
    // The supervisor keeps only its two pipes: the command's standard streams
    // must reach their end when the command's tree is gone.
    ::close(error_pipe[1]);
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(error_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(error_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        while (::waitpid(command, nullptr, 0) < 0 && errno == EINTR) {
        }
        Report r{kStartFailed, exec_error};
        write_all(report_fd, &r, sizeof r);
        ::_exit(0);
    }
    int keep[2] = {std::min(report_fd, control_fd), std::max(report_fd, control_fd)};
    close_all_but(keep, 2);
    // Nor the application's standard streams (the headless protocol's output
    // must end with the application).
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int target = 0; target < 3; ++target)
            if (null != target) ::dup2(null, target);
        if (null > 2) ::close(null);
    }
    Report started{kStarted, command};
    write_all(report_fd, &started, sizeof started);

    const pid_t self = ::getpid();
    bool command_ended = false;
    sigset_t waiting;
    sigemptyset(&waiting);
    pid_t children[512];
    for (;;) {
        if (!command_ended) {
            // WNOWAIT: the command stays a zombie, so its pid and group id
            // cannot be reused while the application may still signal them.
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            if (::waitid(P_PID, static_cast<id_t>(command), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == command) {
                command_ended = true;
                Report r{kEnded, wait_status_of(info)};
                write_all(report_fd, &r, sizeof r);
            }
        }
        // Adopted descendants that ended on their own.
        int n = list_children(self, children, 512);
        for (int i = 0; i < n; ++i)
            if (children[i] != command) ::waitpid(children[i], nullptr, WNOHANG);

        pollfd control{control_fd, POLLIN, 0};
        int r = ::ppoll(&control, 1, nullptr, &waiting);
        if (r > 0) break;  // closed (or written): end everything
        if (r < 0 && errno != EINTR) break;
    }

    if (request.new_group) ::kill(-command, SIGKILL);
    if (!command_ended) {
        ::kill(command, SIGKILL);
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        while (::waitid(P_PID, static_cast<id_t>(command), &info, WEXITED) != 0 && errno == EINTR) {
        }
        Report r{kEnded, wait_status_of(info)};
        write_all(report_fd, &r, sizeof r);
    } else {
        while (::waitpid(command, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    kill_remaining(self);
    ::_exit(0);
}

Result<pid_t> spawn_contained(const Spawn& request, Prepared& prepared, Pipes& pipes, UniqueFd& report_read,
                              UniqueFd& control_write, pid_t& command) {
    auto report = TRY(make_pipe());
    auto control = TRY(make_pipe());
    pid_t supervisor = ::fork();
    if (supervisor < 0) return base::fail(base::last_os_error());
    if (supervisor == 0) {
        ::close(report.first.get());
        ::close(control.second.get());
        supervise(request, prepared, pipes, report.second.get(), control.first.get());
    }
    report.second.reset();
    control.first.reset();
    Report first{0, 0};
    std::size_t have = 0;
    while (have < sizeof first) {
        ssize_t n = ::read(report.first.get(), reinterpret_cast<char*>(&first) + have, sizeof first - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have < sizeof first || first.kind != kStarted) {
        int err = have == sizeof first && first.kind == kStartFailed ? first.value : ECHILD;
        control.second.reset();
        while (::waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
        }
        return base::fail(base::os_error_text(err));
    }
    int flags = ::fcntl(report.first.get(), F_GETFL);
    if (flags >= 0) ::fcntl(report.first.get(), F_SETFL, flags | O_NONBLOCK);
    report_read = std::move(report.first);
    control_write = std::move(control.second);
    command = first.value;
    return supervisor;
}

}  // namespace

Result<Child> spawn(const Spawn& request) {
    if (request.argv.empty()) return base::fail(base::os_error_text(EINVAL));
    Prepared prepared(request);
    Pipes pipes = TRY(make_pipes(request));
    Child child;
    if (request.contain) {
        pid_t command = -1;
        auto supervisor = TRY(spawn_contained(request, prepared, pipes, child.report_, child.control_, command));
        child.supervisor_ = supervisor;
        child.pid_ = command;
    } else {
        child.pid_ = TRY(spawn_direct(request, prepared, pipes));
    }
    child.group_ = request.new_group;
    child.in_ = std::move(pipes.in_write);
    child.out_ = std::move(pipes.out_read);
    child.err_ = std::move(pipes.err_read);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      status_(std::exchange(other.status_, std::nullopt)),
      lost_(other.lost_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      supervisor_(std::exchange(other.supervisor_, -1)),
      report_(std::move(other.report_)),
      control_(std::move(other.control_)),
      ended_(other.ended_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        new (this) Child(std::move(other));
    }
    return *this;
}

Child::~Child() {
    if (pid_ <= 0) return;
    if (!status_ && !ended_) {
        signal_group(SIGKILL);
        signal(SIGKILL);
    }
    end_descendants();
    if (!status_ && !lost_) (void)wait();
    reap_supervisor();
}

void Child::signal(int sig) {
    if (pid_ > 0 && !status_ && !ended_) ::kill(pid_, sig);
}

void Child::signal_group(int sig) {
    if (pid_ > 0 && group_ && !ended_ && (supervisor_ > 0 || !status_)) ::kill(-pid_, sig);
}

void Child::end_descendants() {
    if (supervisor_ <= 0) return;
    ended_ = true;
    control_.reset();
}

void Child::release() {
    pid_ = -1;
    supervisor_ = -1;
}

void Child::reap_supervisor() {
    if (supervisor_ <= 0) return;
    control_.reset();
    while (::waitpid(supervisor_, nullptr, 0) < 0 && errno == EINTR) {
    }
    supervisor_ = -1;
}

Result<std::optional<int>> Child::read_report(bool block) {
    for (;;) {
        Report r{0, 0};
        ssize_t n = ::read(report_.get(), &r, sizeof r);
        if (n == static_cast<ssize_t>(sizeof r)) {
            if (r.kind == kEnded) {
                status_ = r.value;
                return status_;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!block) return std::nullopt;
            pollfd p{report_.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return base::fail(base::last_os_error());
            continue;
        }
        if (n < 0) return base::fail(base::last_os_error());
        // The supervisor ended without reporting the command's end (it was
        // killed): the command's status is unknown, so report the
        // supervisor's own.
        int ws = 0;
        pid_t r2;
        while ((r2 = ::waitpid(supervisor_, &ws, 0)) < 0 && errno == EINTR) {
        }
        if (r2 < 0) return base::fail(base::last_os_error());
        supervisor_ = -1;
        ended_ = true;
        status_ = ws;
        return status_;
    }
}

Result<std::optional<int>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return base::fail(base::os_error_text(ECHILD));
    if (supervisor_ > 0 || report_) return read_report(false);
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r < 0) {
        if (errno == EINTR) return std::nullopt;
        if (errno == ECHILD) lost_ = true;
        return base::fail(base::last_os_error());
    }
    if (r == pid_) {
        status_ = ws;
        return status_;
    }
    return std::nullopt;
}

Result<int> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return base::fail(base::os_error_text(ECHILD));
    if (supervisor_ > 0 || report_) {
        auto got = TRY(read_report(true));
        if (got) return *got;
        return base::fail(base::os_error_text(ECHILD));
    }
    int ws = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &ws, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        if (errno == ECHILD) lost_ = true;
        return base::fail(base::last_os_error());
    }
    status_ = ws;
    return ws;
}

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    std::string path = program.native();
    std::vector<std::string> storage = argv;
    std::vector<char*> args;
    for (auto& a : storage) args.push_back(a.data());
    args.push_back(nullptr);
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return base::fail(base::last_os_error());
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(error_pipe[0]);
        ::close(error_pipe[1]);
        return base::fail(base::os_error_text(err));
    }
    if (child == 0) {
        // The program must outlive the application and must not be left as
        // our zombie: a second fork hands it to init. It gets its own session,
        // no descriptors of ours and the null device for its standard streams.
        pid_t grandchild = fork_again();
        if (grandchild < 0) {
            int err = errno;
            write_all(error_pipe[1], &err, sizeof err);
            ::_exit(127);
        }
        if (grandchild > 0) ::_exit(0);
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        int keep[1] = {error_pipe[1]};
        close_all_but(keep, 1);
        ::execve(path.c_str(), args.data(), environ);
        int err = errno;
        write_all(error_pipe[1], &err, sizeof err);
        ::_exit(127);
    }
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ::close(error_pipe[1]);
    int err = 0;
    ssize_t n = ::read(error_pipe[0], &err, sizeof err);
    ::close(error_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof err)) return base::fail(base::os_error_text(err));
    return base::ok();
}

// ---- bounded run ------------------------------------------------------------------

std::expected<RunOutcome, RunError> run(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                                        const RunLimits& limits) {
    Spawn request;
    request.argv = argv;
    request.search_path = true;
    // Its own process group, so that a time-out stops what it started too.
    request.new_group = true;
    Stdio streams = limits.capture ? Stdio::pipe : Stdio::inherit;
    request.in = request.out = request.err = streams;
    auto spawned = spawn(request);
    if (!spawned) return std::unexpected(RunError{Stage::start, spawned.error()});
    Child child = std::move(*spawned);

    RunOutcome outcome;
    auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    auto kill_group = [&] { child.signal_group(SIGKILL); };
    UniqueFd in = std::move(child.stdin_pipe());
    UniqueFd out = std::move(child.stdout_pipe());
    UniqueFd err = std::move(child.stderr_pipe());

    if (limits.capture && input) {
        // Scripts are small: the pipe holds them while the child starts. (The
        // process ignores SIGPIPE, so a child that exits early shows as EPIPE.)
        std::size_t off = 0;
        while (off < input->size()) {
            ssize_t n = ::write(in.get(), input->data() + off, input->size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int e = errno;
                in.reset();
                out.reset();
                err.reset();
                kill_group();
                (void)child.wait();
                return std::unexpected(RunError{Stage::write, base::os_error_text(e)});
            }
            off += static_cast<std::size_t>(n);
        }
    }
    in.reset();

    if (limits.capture) {
        while (out || err) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                outcome.timed_out = true;
                kill_group();
                break;
            }
            pollfd fds[2];
            int n = 0;
            UniqueFd* map[2];
            if (out) {
                fds[n] = {out.get(), POLLIN, 0};
                map[n++] = &out;
            }
            if (err) {
                fds[n] = {err.get(), POLLIN, 0};
                map[n++] = &err;
            }
            int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (r < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                kill_group();
                (void)child.wait();
                return std::unexpected(RunError{Stage::read, base::os_error_text(e)});
            }
            for (int i = 0; i < n; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                UniqueFd& fd = *map[i];
                std::string& sink = map[i] == &out ? outcome.out : outcome.err;
                char buf[16384];
                ssize_t got = ::read(fd.get(), buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    fd.reset();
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
        out.reset();
        err.reset();
    }

    int status = 0;
    if (limits.capture) {
        auto waited = child.wait();
        if (!waited) return std::unexpected(RunError{Stage::read, waited.error()});
        status = *waited;
    } else {
        for (;;) {
            auto waited = child.try_wait();
            if (!waited) return std::unexpected(RunError{Stage::read, waited.error()});
            if (*waited) {
                status = **waited;
                break;
            }
            // Not capturing: wait in slices so the time limit still applies.
            if (std::chrono::steady_clock::now() >= deadline) {
                outcome.timed_out = true;
                kill_group();
            }
            ::usleep(10000);
        }
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace platform::process
