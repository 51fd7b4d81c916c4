#pragma once
// Test and benchmark drivers for the command dispatch.
//
// Harness: the application's dispatch on an in-memory headless shell, in this
// process. HeadlessProcess: the tavlinor-headless executable on two pipes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "platform/shell/headless.hpp"
#include "platform/shell/shell.hpp"

namespace ipc::testing {

struct Answer {
    bool handled = false;
    bool ok = false;
    nlohmann::json value;  // the value, or the error when !ok
};

class Harness {
public:
    struct Options {
        // The application data folder (default: a fresh folder under the system temp dir).
        std::optional<std::filesystem::path> data_dir;
        // The window "main" at the main page, hidden, is always created; add others here.
        std::vector<platform::shell::WindowConfig> windows;
    };
    Harness();
    explicit Harness(Options options);
    ~Harness();

    platform::shell::App& app() { return app_; }
    platform::shell::HeadlessBackend& backend() { return *backend_; }

    // Invokes a command as `window` at `url` (default: the window's page, if it exists)
    // and waits for its one answer (asynchronous commands included), at most 120 s:
    // a command that gives no answer by then fails with that text.
    Answer invoke(std::string_view command, nlohmann::json payload = nlohmann::json::object(),
                  std::string window = "main", std::optional<std::string> url = std::nullopt);
    // Same, with a raw bytes payload.
    Answer invoke_bytes(std::string_view command, std::string bytes, std::string window = "main");

    // Events emitted since the last call, in order.
    std::vector<platform::shell::HeadlessBackend::EmittedEvent> events();
    // Events emitted since the last call, up to and including the first that
    // `stop` accepts, waiting for it at most `timeout`; without one by then,
    // every event emitted (none of them accepted).
    std::vector<platform::shell::HeadlessBackend::EmittedEvent> events_until(
        const std::function<bool(const platform::shell::HeadlessBackend::EmittedEvent&)>& stop,
        std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    Answer invoke_payload(std::string_view command, platform::shell::Payload payload, std::string window,
                          std::optional<std::string> url);
    std::shared_ptr<platform::shell::HeadlessBackend> backend_;
    platform::shell::App app_;
    std::filesystem::path owned_dir_;
};

// A number from a process's /proc status ("Threads", "VmRSS" in kB, ...); -1
// when the field or the process is gone.
long status_value(pid_t pid, std::string_view field);

struct ThreadName {
    pid_t tid;
    std::string name;
};
// Every thread of a process with the name the system keeps for it.
std::vector<ThreadName> thread_names(pid_t pid);

class HeadlessProcess {
public:
    // Starts `exe` with XDG_DATA_HOME (and HOME) set to `data_home`.
    HeadlessProcess(const std::filesystem::path& exe, const std::filesystem::path& data_home,
                    std::vector<std::string> args = {});
    ~HeadlessProcess();
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;

    bool send(const nlohmann::json& line);
    bool send_text(std::string_view text);  // one raw line (a newline is added)
    bool send_raw(std::string_view bytes);  // bytes as they are, no newline added
    void close_input();
    // The next line of output, parsed; nullopt at end of output or after `timeout`.
    std::optional<nlohmann::json> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the line carrying `"id": id` and no "event"; events met on the way go to events().
    std::optional<nlohmann::json> read_reply(const nlohmann::json& id,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<nlohmann::json>& events() { return events_; }
    // The text of the last line read, as written.
    const std::string& last_raw() const { return last_raw_; }
    // Waits for the process to end; its exit status (or -1).
    int wait();
    pid_t pid() const { return pid_; }

    // The process's /proc status field and its threads' names, as above.
    long status_value(std::string_view field) const;
    std::vector<ThreadName> thread_names() const;

private:
    pid_t pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1;
    std::string buffer_;
    std::string last_raw_;
    std::vector<nlohmann::json> events_;
};

}  // namespace ipc::testing
