#pragma once
// Test support: a child process (a fake server, a harness) started from argv
// with extra environment, its standard output on a pipe and optionally its
// standard input too. It is stopped with SIGTERM and reaped when this goes
// away, unless the test has already waited for it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
public:
    // Starts argv[0] from PATH with the test's environment plus `extra_env`
    // ("NAME=value", replacing an inherited NAME). Standard error is shared
    // with the test. Throws std::runtime_error when the program cannot start.
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                          bool pipe_stdin = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output without its newline; nullopt at end of
    // output or when no full line arrives within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    void close_stdin();
    void close_stdout();
    // Waits for the exit and returns the waitpid status.
    int wait();
    // SIGTERM, then wait.
    int terminate();

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string buffered_;
};

// Reads the first line of a fake server ("<word> <port>") and returns the
// port; throws std::runtime_error naming `what` when the line is not
// `prefix` followed by a port.
int read_port_line(ChildProcess& child, const std::string& prefix, const std::string& what);

}  // namespace test_support
