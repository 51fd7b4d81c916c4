#pragma once
// The headless back end of the window shell: windows, monitors and pages held
// in memory, driven by JSON lines (see docs/headless.md). It opens no network
// port and reads only the stream it is given.
//
// In-process use (tests, benchmarks): construct without streams, build the
// App on it, call App::invoke / handle_line directly and read take_events().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/shell.hpp"

namespace platform::shell {

class HeadlessBackend final : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
public:
    struct Options {
        // Protocol lines are read from this descriptor (-1: driven in-process).
        int in_fd = -1;
        // Answers, events and the exit line go to this descriptor, or else to
        // `out`; with neither they are not written (events are recorded).
        int out_fd = -1;
        std::ostream* out = nullptr;
        // SIGINT and SIGTERM are quit requests, as the end of input is.
        bool quit_on_signals = false;
        // The application data folder; default: $XDG_DATA_HOME (or ~/.local/share) / bundle identifier.
        std::optional<std::filesystem::path> app_data_dir;
        // The monitor at start: 1440 × 900 logical points at scale 2 unless set.
        std::optional<Monitor> monitor = Monitor{2880, 1800, 2.0};
    };
    explicit HeadlessBackend(Options options);
    ~HeadlessBackend() override;

    // An extra operation of the line protocol, by its "op" name. Its value is
    // answered as {"id":ID,"ok":true,"value":V}, its error as {"id":ID,"ok":false,"error":E}.
    using Operation = std::function<Result<nlohmann::json>(App&, const nlohmann::json& line)>;
    void add_operation(std::string op, Operation fn);

    void set_monitor(std::optional<Monitor> monitor);

    struct EmittedEvent {
        std::string window;
        std::string event;
        nlohmann::json payload;
    };
    // Events emitted so far (in emission order), removed from the record.
    std::vector<EmittedEvent> take_events();
    // In-process use, on the thread that drains: the recorded events up to and
    // including the first one `stop` accepts, removed from the record (later
    // ones stay), running posted work while it waits. Waits at most until
    // `deadline`; then it returns every event recorded, none of them accepted.
    std::vector<EmittedEvent> take_events_until(const std::function<bool(const EmittedEvent&)>& stop,
                                                std::chrono::steady_clock::time_point deadline);

    // The longest input line; a longer one is answered with a malformed-line
    // error and skipped without being kept.
    static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

    // Handles one protocol line on the calling thread (the main thread while run() runs).
    void handle_line(App& app, std::string_view line);
    // Runs what was posted to the main thread (in-process use without run()).
    void drain();
    // Whether the application has exited, and with which status.
    std::optional<int> exit_status() const;

    // Backend
    Status create_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    WindowState window_state(std::string_view label) override;
    Result<std::string> url(std::string_view label) override;
    Result<bool> is_visible(std::string_view label) override;
    Status show(std::string_view label) override;
    Status hide(std::string_view label) override;
    Status unminimize(std::string_view label) override;
    Status set_focus(std::string_view label) override;
    Status set_resizable(std::string_view label, bool resizable) override;
    Status set_min_size(std::string_view label, double width, double height) override;
    Status set_size(std::string_view label, double width, double height) override;
    Status center(std::string_view label) override;
    Status close(std::string_view label) override;
    Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    void emit(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
    Result<std::filesystem::path> app_data_dir() override;
    void post(std::function<void()> fn) override;
    void request_exit(int code) override;
    int run(App& app) override;

private:
    struct WindowData {
        WindowState state;
        std::string title;
    };
    void write_line(const nlohmann::json& line);
    void write_text(std::string text);
    // The reader thread: lines to the main thread, end of input and quit
    // signals as quit requests; ends when run() ends.
    void read_input();
    void post_line(std::string line);
    void post_quit_request();
    void reply(const nlohmann::json& id, nlohmann::json fields);
    // exit_requested through the hook; true when the exit proceeds.
    bool exit_requested(App& app, std::optional<int> code);
    void finish(App& app, int code);
    void op_invoke(App& app, const nlohmann::json& id, const nlohmann::json& line);
    void op_run_event(App& app, const nlohmann::json& id, const nlohmann::json& line);
    void op_window_set(const nlohmann::json& id, const nlohmann::json& line);
    Result<WindowData*> find(std::string_view label);

    Options options_;
    mutable std::mutex mutex_;          // windows, monitor, events
    std::map<std::string, WindowData, std::less<>> windows_;
    std::optional<Monitor> monitor_;
    std::vector<EmittedEvent> events_;
    std::condition_variable events_cv_;  // an event recorded or work posted (take_events_until)
    std::uint64_t posted_ = 0;           // work posted so far, counted under mutex_
    std::map<std::string, Operation, std::less<>> operations_;

    mutable std::mutex out_mutex_;      // one line at a time, nothing after the exit line
    bool exited_ = false;
    std::optional<int> exit_status_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t queued_input_bytes_ = 0;  // lines read but not handled yet (the reader waits above a bound)
    int stop_pipe_[2] = {-1, -1};         // wakes the reader when run() ends
    std::weak_ptr<App::Core> app_;      // set by run() / attach(); weak: the App owns this back end
public:
    // In-process use: the application that request_exit() and drain() act on.
    void attach(const App& app);
};

}  // namespace platform::shell
