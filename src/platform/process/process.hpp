#pragma once
// The one way the application starts a program.
//
// `spawn` starts a child with its arguments, environment, working folder and
// standard streams (null device, pipe or ours), optionally as the leader of a
// new process group; `Child` owns it until it has been reaped: non-blocking and
// blocking waits, signals to the child or its group, and kill-and-reap when it
// is dropped. `run` is the bounded run-to-completion on top (time and output
// limits, standard input written up front). `spawn_detached` starts a program
// that must outlive the application (its own session, not our zombie).
//
// A contained child (`Spawn::contain`) runs under a small supervisor process
// of its own that is a child subreaper: every descendant of the command stays
// in the supervisor's tree, also one that left the command's process group
// with setsid and whose parent has exited. `Child::end_descendants` makes the
// supervisor kill all of them. The application itself never becomes a
// subreaper, so no orphan of another component is ever re-parented to it and
// no other waiter loses a child's exit status.
//
// Every descriptor made here is close-on-exec; a child gets only its three
// standard streams. Errors carry the operating system's text,
// "<description> (os error N)".

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace platform::process {

// A file descriptor that closes itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A close-on-exec pipe: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

enum class Stdio : unsigned char { null, pipe, inherit };

struct Spawn {
    // argv[0] is the program, unless `program` names another file.
    std::vector<std::string> argv;
    std::filesystem::path program;
    bool search_path = false;  // look a bare program name up in PATH
    // The child's complete environment ("NAME=value"); none: ours.
    std::optional<std::vector<std::string>> env;
    std::filesystem::path cwd;  // empty: ours
    Stdio in = Stdio::null, out = Stdio::null, err = Stdio::null;
    bool new_group = false;      // leader of a new process group (id = its pid)
    bool reset_signals = false;  // empty signal mask, every signal at its default action
    bool contain = false;        // run under a subreaping supervisor (see above)
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Unless reaped or released: SIGKILL to the group (when it has one) and to
    // the child, descendants ended when contained, then a blocking wait.
    ~Child();

    pid_t pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }

    // The parent's ends of the pipes asked for (taken by the caller).
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // The raw wait status once the child has ended; none while it runs.
    Result<std::optional<int>> try_wait();
    // Blocks until the child has ended; its raw wait status.
    Result<int> wait();
    // Whether its end has been seen (no signal reaches its pid afterwards).
    bool exited() const { return status_.has_value(); }
    // The last try_wait or wait failed because the child was not ours (ECHILD).
    bool lost() const { return lost_; }

    // The signal to the child; nothing once it has been seen to end.
    void signal(int sig);
    // The signal to the child's process group (a spawn with new_group); the
    // group may outlive the child, so this is allowed until the child is
    // reaped by a contained spawn's end_descendants.
    void signal_group(int sig);

    // Contained children: the supervisor kills the command, its process group
    // and every descendant left (also those that left the group), reaps them,
    // reports the command's end and exits. Does not wait; no signal reaches
    // the child through this handle afterwards. Nothing for other children.
    void end_descendants();

    // Gives up the child without killing or reaping it.
    void release();

private:
    friend Result<Child> spawn(const Spawn& request);
    Result<std::optional<int>> read_report(bool block);
    void reap_supervisor();

    pid_t pid_ = -1;
    bool group_ = false;
    std::optional<int> status_;
    bool lost_ = false;
    UniqueFd in_, out_, err_;
    // Contained: the supervisor's pid, its report pipe (read end) and the
    // control pipe (write end) whose closing tells it to end everything.
    pid_t supervisor_ = -1;
    UniqueFd report_, control_;
    bool ended_ = false;
};

Result<Child> spawn(const Spawn& request);

// Starts a program that outlives the application: a second fork hands it to
// init, in a session of its own, with the null device for its standard
// streams, our environment and no descriptors of ours. Fails with the system's
// text when it could not be started.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& argv);

// --- a bounded run to completion -------------------------------------------------

struct RunLimits {
    std::chrono::milliseconds time_limit{30000};
    std::size_t output_limit = 1 << 20;  // bytes, per stream
    bool capture = true;                 // false: the child inherits our standard streams
};

struct RunOutcome {
    bool exited = false;  // ended by exit() (not a signal)
    int exit_code = -1;
    std::string out, err;         // raw bytes
    bool timed_out = false;       // killed at the time limit
    bool output_limited = false;  // killed for writing more than the output limit
};

enum class Stage { start, write, read };
struct RunError {
    Stage stage;
    std::string error;  // the operating system's text
};

// Runs argv[0] (looked up through PATH) in a process group of its own, with
// `input` on its standard input. At the time or output limit the group is
// killed.
std::expected<RunOutcome, RunError> run(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                                        const RunLimits& limits = {});

}  // namespace platform::process
