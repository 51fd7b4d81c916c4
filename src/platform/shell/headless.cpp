#include "platform/shell/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/json_record.hpp"
#include "base/thread.hpp"
#include "platform/paths.hpp"


namespace platform::shell {

using nlohmann::json;

namespace {

constexpr std::string_view kNoWindow = "window not found";

json window_state_json(const WindowState& s) {
    return json{{"exists", s.exists},       {"visible", s.visible},     {"minimized", s.minimized},
                {"focused", s.focused},     {"width", s.width},         {"height", s.height},
                {"minWidth", s.min_width},  {"minHeight", s.min_height}, {"resizable", s.resizable},
                {"centered", s.centered},   {"url", s.url}};
}

// Lines are read strictly: a key given twice is refused rather than lost.
Result<json> parse_line(std::string_view text) { return base::json::parse_strict(text); }

// The text of the line's top-level "id" when it is a number read as a double
// (a fraction, an exponent, or an integer beyond 64 bits): echoed as written,
// since the double may not hold it exactly.
std::optional<std::string> raw_number_id(std::string_view text) {
    struct Sax : nlohmann::json_sax<json> {
        int depth = 0;
        bool id_next = false;
        std::optional<std::string> raw;
        bool value() {
            id_next = false;
            return true;
        }
        bool null() override { return value(); }
        bool boolean(bool) override { return value(); }
        bool number_integer(number_integer_t) override { return value(); }
        bool number_unsigned(number_unsigned_t) override { return value(); }
        bool number_float(number_float_t, const string_t& s) override {
            if (id_next && depth == 1) raw = s;
            return value();
        }
        bool string(string_t&) override { return value(); }
        bool binary(binary_t&) override { return value(); }
        bool start_object(std::size_t) override {
            ++depth;
            return value();
        }
        bool key(string_t& k) override {
            id_next = depth == 1 && k == "id";
            return true;
        }
        bool end_object() override {
            --depth;
            return true;
        }
        bool start_array(std::size_t) override {
            ++depth;
            return value();
        }
        bool end_array() override {
            --depth;
            return true;
        }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
            return false;
        }
    } sax;
    json::sax_parse(text, &sax);
    return sax.raw;
}

// Quit signals reach the reader through this pipe (the handler only writes a byte).
int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    int saved = errno;
    if (g_signal_pipe[1] >= 0) {
        char b = 1;
        (void)!::write(g_signal_pipe[1], &b, 1);
    }
    errno = saved;
}

void install_quit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = on_quit_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    });
}


// A member that must be text when it is there: its text, the fallback when it
// is absent, and nothing when it holds another type, so a line such as
// {"label": 7} is answered as malformed instead of throwing from the reader.
std::optional<std::string> text_member(const json& line, const char* key, std::string fallback = {}) {
    auto it = line.find(key);
    if (it == line.end()) return fallback;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string not_text(const char* key) {
    return std::string("malformed line: member `") + key + "` must be a string";
}

}  // namespace

HeadlessBackend::HeadlessBackend(Options options) : options_(std::move(options)), monitor_(options_.monitor) {
    if (options_.in_fd >= 0 && ::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    if (options_.quit_on_signals) install_quit_signals();
}

HeadlessBackend::~HeadlessBackend() {
    for (int fd : stop_pipe_)
        if (fd >= 0) ::close(fd);
}

void HeadlessBackend::attach(const App& app) { app_ = app.weak(); }

void HeadlessBackend::add_operation(std::string op, Operation fn) {
    std::lock_guard lock(mutex_);
    operations_[std::move(op)] = std::move(fn);
}

void HeadlessBackend::set_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
}

std::vector<HeadlessBackend::EmittedEvent> HeadlessBackend::take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

std::vector<HeadlessBackend::EmittedEvent> HeadlessBackend::take_events_until(
    const std::function<bool(const EmittedEvent&)>& stop, std::chrono::steady_clock::time_point deadline) {
    std::vector<EmittedEvent> out;
    for (;;) {
        std::uint64_t posted;
        {
            std::lock_guard lock(mutex_);
            posted = posted_;
        }
        drain();
        std::unique_lock lock(mutex_);
        auto hit = std::find_if(events_.begin(), events_.end(), stop);
        const bool found = hit != events_.end();
        auto end = found ? std::next(hit) : events_.end();
        std::move(events_.begin(), end, std::back_inserter(out));
        events_.erase(events_.begin(), end);
        if (found || std::chrono::steady_clock::now() >= deadline) return out;
        // Wait for a new event or for work to run; posted work that came after
        // the drain above is run on the next round.
        if (!events_cv_.wait_until(lock, deadline, [&] { return !events_.empty() || posted_ != posted; }))
            return out;
    }
}

std::optional<int> HeadlessBackend::exit_status() const {
    std::lock_guard lock(out_mutex_);
    return exit_status_;
}

// --- windows -----------------------------------------------------------------

Result<HeadlessBackend::WindowData*> HeadlessBackend::find(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return base::fail(std::string(kNoWindow));
    return &it->second;
}

Status HeadlessBackend::create_window(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label))
        return base::fail("a window with label `" + config.label + "` already exists");
    WindowData w;
    w.state.exists = true;
    w.state.visible = config.visible;
    w.state.width = config.width;
    w.state.height = config.height;
    w.state.min_width = config.min_width;
    w.state.min_height = config.min_height;
    w.state.resizable = config.resizable;
    w.state.url = config.url;
    w.title = config.title;
    windows_.emplace(config.label, std::move(w));
    return base::ok();
}

bool HeadlessBackend::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

std::vector<std::string> HeadlessBackend::window_labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
}

WindowState HeadlessBackend::window_state(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? WindowState{} : it->second.state;
}

Result<std::string> HeadlessBackend::url(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    return w->state.url;
}

Result<bool> HeadlessBackend::is_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    return w->state.visible;
}

Status HeadlessBackend::show(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    w->state.visible = true;
    return base::ok();
}

Status HeadlessBackend::hide(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    w->state.visible = false;
    w->state.focused = false;
    return base::ok();
}

Status HeadlessBackend::unminimize(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    w->state.minimized = false;
    return base::ok();
}

Status HeadlessBackend::set_focus(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    for (auto& [l, other] : windows_) other.state.focused = false;
    w->state.focused = true;
    return base::ok();
}

Status HeadlessBackend::set_resizable(std::string_view label, bool resizable) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    w->state.resizable = resizable;
    return base::ok();
}

Status HeadlessBackend::set_min_size(std::string_view label, double width, double height) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    w->state.min_width = width;
    w->state.min_height = height;
    return base::ok();
}

Status HeadlessBackend::set_size(std::string_view label, double width, double height) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    w->state.width = width;
    w->state.height = height;
    w->state.centered = false;  // a new size moves the window off its centre
    return base::ok();
}

Status HeadlessBackend::center(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = TRY(find(label));
    w->state.centered = true;
    return base::ok();
}

Status HeadlessBackend::close(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (windows_.erase(std::string(label)) == 0) return base::fail(std::string(kNoWindow));
    return base::ok();
}

Result<std::optional<Monitor>> HeadlessBackend::current_monitor(std::string_view label) {
    std::lock_guard lock(mutex_);
    TRY(find(label));
    return monitor_;
}

Result<std::optional<Monitor>> HeadlessBackend::primary_monitor() {
    std::lock_guard lock(mutex_);
    return monitor_;
}

void HeadlessBackend::emit(std::string_view label, std::string_view event, const json& payload) {
    std::vector<std::string> targets;
    {
        std::lock_guard lock(mutex_);
        if (label.empty()) {
            for (auto& [l, w] : windows_) targets.push_back(l);
        } else {
            targets.emplace_back(label);
        }
        if (!options_.out)
            for (auto& t : targets) events_.push_back({t, std::string(event), resolve_verbatim(payload)});
    }
    events_cv_.notify_all();
    for (auto& t : targets) write_line(json{{"event", event}, {"window", t}, {"payload", payload}});
}

Result<std::filesystem::path> HeadlessBackend::app_data_dir() {
    if (options_.app_data_dir) return *options_.app_data_dir;
    return platform::app_data_dir();
}

// --- main thread ---------------------------------------------------------------

void HeadlessBackend::post(std::function<void()> fn) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(fn));
    }
    queue_cv_.notify_all();  // the reader may wait on the same condition
    {
        std::lock_guard lock(mutex_);
        ++posted_;
    }
    events_cv_.notify_all();
}

void HeadlessBackend::drain() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

void HeadlessBackend::request_exit(int code) {
    std::weak_ptr<HeadlessBackend> self = weak_from_this();
    post([self, code] {
        auto backend = self.lock();
        if (!backend) return;
        auto core = backend->app_.lock();
        if (!core) return;
        App app(core);
        if (backend->exit_requested(app, code)) backend->finish(app, code);
    });
}

bool HeadlessBackend::exit_requested(App& app, std::optional<int> code) {
    {
        std::lock_guard lock(out_mutex_);
        if (exited_) return false;
    }
    RunEvent ev;
    ev.kind = RunEvent::Kind::exit_requested;
    ev.code = code;
    return !app.run_event(ev);
}

void HeadlessBackend::finish(App& app, int code) {
    {
        std::lock_guard lock(out_mutex_);
        if (exited_) return;
    }
    RunEvent ev;
    ev.kind = RunEvent::Kind::exit;
    ev.code = code;
    app.run_event(ev);
    write_line(json{{"exit", code}});
    {
        std::lock_guard lock(out_mutex_);
        exited_ = true;
        exit_status_ = code;
    }
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_cv_.notify_all();
}

int HeadlessBackend::run(App& app) {
    app_ = app.weak();
    if (auto s = app.setup(); !s) {
        std::cerr << "error while running tavlinor: " << s.error() << std::endl;
        return 1;
    }
    write_line(json{{"ready", true}});
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    app.run_event(ready);

    std::optional<base::Thread> reader;
    if (options_.in_fd >= 0) {
        auto started = base::spawn_thread({.name = "tav-headless-in"}, [this] { read_input(); });
        if (!started) {
            std::cerr << "error while running tavlinor: cannot start the input reader: " << started.error()
                      << std::endl;
            return 1;
        }
        reader = std::move(*started);
    }

    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
    if (reader) {
        if (stop_pipe_[1] >= 0) {
            char b = 1;
            (void)!::write(stop_pipe_[1], &b, 1);
        }
        reader->join();
    }
    std::lock_guard lock(out_mutex_);
    return exit_status_.value_or(0);
}

// --- input ---------------------------------------------------------------------

namespace {
// Lines read ahead of the main thread: above this the reader stops reading.
constexpr std::size_t kQueuedInputLimit = std::size_t{64} << 20;
}  // namespace

void HeadlessBackend::post_line(std::string line) {
    std::size_t size = line.size() + 1;
    {
        std::unique_lock lock(queue_mutex_);
        queue_cv_.wait(lock, [&] { return stopping_ || queued_input_bytes_ < kQueuedInputLimit; });
        if (stopping_) return;
        queued_input_bytes_ += size;
        queue_.push_back([this, line = std::move(line), size] {
            {
                std::lock_guard l(queue_mutex_);
                queued_input_bytes_ -= size;
            }
            queue_cv_.notify_all();
            auto core = app_.lock();
            if (!core) return;
            App a(core);
            handle_line(a, line);
        });
    }
    queue_cv_.notify_all();
}

void HeadlessBackend::post_quit_request() {
    post([this] {
        auto core = app_.lock();
        if (!core) return;
        App a(core);
        if (exit_requested(a, std::nullopt)) finish(a, 0);
    });
}

void HeadlessBackend::read_input() {
    const int in = options_.in_fd;
    const bool signals = options_.quit_on_signals && g_signal_pipe[0] >= 0;
    auto drain_signals = [] {
        char drained[64];
        while (::read(g_signal_pipe[0], drained, sizeof drained) > 0) {
        }
    };
    std::vector<char> chunk(std::size_t{1} << 16);
    std::string line;
    bool overlong = false;  // the current line passed the limit: skipped up to its end
    auto line_done = [&] {
        if (overlong) {
            write_line(json{{"error", "malformed line: longer than " + std::to_string(kMaxLineBytes) + " bytes"}});
            overlong = false;
        } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
            post_line(std::exchange(line, std::string()));
        } else {
            line.clear();
        }
    };
    for (;;) {
        pollfd fds[3] = {{in, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
        if (::poll(fds, signals ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) return;  // run() is over
        if (signals && (fds[2].revents & POLLIN)) {
            drain_signals();
            post_quit_request();
        }
        if (!fds[0].revents) continue;
        ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        while (!data.empty()) {
            auto nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            if (!overlong) {
                if (line.size() + piece.size() > kMaxLineBytes) {
                    overlong = true;
                    std::string().swap(line);  // nothing of it is kept
                } else {
                    line.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            line_done();
            data.remove_prefix(nl + 1);
        }
    }
    // A last line without its newline still counts; then end of input is the user's quit request.
    if (overlong || !line.empty()) line_done();
    post_quit_request();
    // Quit signals stay quit requests while a refused quit is pending.
    while (signals) {
        pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        drain_signals();
        post_quit_request();
    }
}

// --- protocol ------------------------------------------------------------------

void HeadlessBackend::write_line(const json& line) {
    if (options_.out_fd < 0 && !options_.out) return;
    write_text(dump_json(line) + '\n');
}

// The only writer of the output: one whole line at a time, under the lock.
void HeadlessBackend::write_text(std::string text) {
    std::lock_guard lock(out_mutex_);
    if (exited_) return;
    if (options_.out_fd >= 0) {
        std::string_view rest(text);
        while (!rest.empty()) {
            ssize_t n = ::write(options_.out_fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the reader of our output went away
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    } else if (options_.out) {
        options_.out->write(text.data(), static_cast<std::streamsize>(text.size()));
        options_.out->flush();
    }
}

void HeadlessBackend::reply(const json& id, json fields) {
    fields["id"] = id;
    write_line(fields);
}

void HeadlessBackend::handle_line(App& app, std::string_view text) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines are skipped
    auto parsed = parse_line(text);
    if (!parsed) {
        write_line(json{{"error", "malformed line: " + parsed.error()}});
        return;
    }
    const json& line = *parsed;
    if (!line.is_object()) {
        write_line(json{{"error", "malformed line: expected a JSON object"}});
        return;
    }
    json id = line.contains("id") ? line["id"] : json(nullptr);
    if (id.is_number_float()) {
        if (auto raw = raw_number_id(text)) id = verbatim_json(std::move(*raw));
    }
    auto op_it = line.find("op");
    if (op_it == line.end() || !op_it->is_string()) {
        reply(id, {{"error", "malformed line: missing string member `op`"}});
        return;
    }
    const std::string& op = op_it->get_ref<const std::string&>();
    if (op == "invoke") return op_invoke(app, id, line);
    if (op == "run_event") return op_run_event(app, id, line);
    if (op == "window_set") return op_window_set(id, line);
    if (op == "window") {
        auto label = text_member(line, "label");
        if (!label) return reply(id, {{"error", not_text("label")}});
        reply(id, window_state_json(window_state(*label)));
        return;
    }
    if (op == "page_load") {
        auto window = text_member(line, "window");
        if (!window) return reply(id, {{"ok", false}, {"error", not_text("window")}});
        auto given_phase = text_member(line, "phase", "finished");
        if (!given_phase) return reply(id, {{"ok", false}, {"error", not_text("phase")}});
        const std::string& label = *window;
        const std::string& phase = *given_phase;
        if (phase != "finished" && phase != "started") {
            reply(id, {{"ok", false}, {"error", "unknown page-load phase `" + phase + "`"}});
            return;
        }
        if (!has_window(label)) {
            reply(id, {{"ok", false}, {"error", std::string(kNoWindow)}});
            return;
        }
        app.page_loaded(label, phase == "finished" ? PageLoadPhase::finished : PageLoadPhase::started);
        reply(id, {{"ok", true}});
        return;
    }
    if (op == "monitor") {
        auto none = line.find("none");
        if (none != line.end() && !none->is_boolean()) {
            reply(id, {{"ok", false}, {"error", "monitor needs \"none\": true, or numeric width, height and scale"}});
            return;
        }
        if (none != line.end() && none->get<bool>()) {
            set_monitor(std::nullopt);
        } else {
            auto w = line.find("width"), h = line.find("height"), s = line.find("scale");
            if (w == line.end() || h == line.end() || !w->is_number() || !h->is_number() ||
                (s != line.end() && !s->is_number())) {
                reply(id, {{"ok", false}, {"error", "monitor needs numeric width, height and scale"}});
                return;
            }
            double scale = s == line.end() ? 1.0 : s->get<double>();
            set_monitor(Monitor{w->get<double>() * scale, h->get<double>() * scale, scale});
        }
        reply(id, {{"ok", true}});
        return;
    }
    Operation fn;
    {
        std::lock_guard lock(mutex_);
        if (auto it = operations_.find(op); it != operations_.end()) fn = it->second;
    }
    if (!fn) {
        reply(id, {{"error", "unknown op `" + op + "`"}});
        return;
    }
    auto result = fn(app, line);
    if (result) {
        reply(id, {{"ok", true}, {"value", std::move(*result)}});
    } else {
        reply(id, {{"ok", false}, {"error", result.error()}});
    }
}

void HeadlessBackend::op_invoke(App& app, const json& id, const json& line) {
    auto win = line.find("window");
    auto cmd = line.find("cmd");
    if (win == line.end() || !win->is_string() || cmd == line.end() || !cmd->is_string()) {
        reply(id, {{"error", "invoke needs string members `window` and `cmd`"}});
        return;
    }
    Invocation inv;
    inv.command = cmd->get<std::string>();
    inv.window.label = win->get<std::string>();
    if (auto u = line.find("url"); u != line.end() && u->is_string()) {
        inv.window.url = u->get<std::string>();
    } else if (auto current = url(inv.window.label)) {
        inv.window.url = *current;
    }
    if (auto b = line.find("bytes"); b != line.end() && b->is_string()) {
        const auto& s = b->get_ref<const std::string&>();
        inv.payload = std::vector<std::uint8_t>(s.begin(), s.end());
    } else if (auto p = line.find("payload"); p != line.end()) {
        inv.payload = *p;
    }

    // The answer line: the responder may answer on another thread, and the
    // shell answers "not handled" itself, after a dropped invocation.
    struct Pending {
        std::mutex mutex;
        bool returned = false, handled = false, dropped = false;
    };
    auto pending = std::make_shared<Pending>();
    std::weak_ptr<HeadlessBackend> self = weak_from_this();
    inv.responder = Responder(inv.command, [self, id, pending](Responder::Outcome outcome, json value) {
        auto b = self.lock();
        if (!b) return;
        if (outcome == Responder::Outcome::dropped) {
            std::lock_guard lock(pending->mutex);
            if (!pending->returned) {
                pending->dropped = true;  // decided once the handler returns
                return;
            }
            if (!pending->handled) return;
        }
        bool ok = outcome == Responder::Outcome::resolved;
        json out{{"id", id}, {"handled", true}, {"ok", ok}};
        out[ok ? "value" : "error"] = std::move(value);
        b->write_line(out);
    });
    std::string command = inv.command;
    bool handled = app.invoke(std::move(inv));
    bool dropped;
    {
        std::lock_guard lock(pending->mutex);
        pending->returned = true;
        pending->handled = handled;
        dropped = pending->dropped;
    }
    if (!handled) {
        reply(id, {{"handled", false}, {"error", command_not_found_message(command)}});
    } else if (dropped) {
        reply(id, {{"handled", true}, {"ok", false}, {"error", "command " + command + " was not answered"}});
    }
}

void HeadlessBackend::op_run_event(App& app, const json& id, const json& line) {
    auto given_kind = text_member(line, "kind");
    if (!given_kind) return reply(id, {{"error", not_text("kind")}});
    auto window = text_member(line, "window");
    if (!window) return reply(id, {{"error", not_text("window")}});
    const std::string& kind = *given_kind;
    const std::string& label = *window;
    RunEvent ev;
    ev.window = label;
    if (kind == "exit_requested") {
        bool proceed = exit_requested(app, std::nullopt);
        reply(id, {{"refused", !proceed}});
        if (proceed) finish(app, 0);
        return;
    }
    if (kind == "close_requested") {
        if (!has_window(label)) {
            reply(id, {{"error", std::string(kNoWindow)}});
            return;
        }
        ev.kind = RunEvent::Kind::window_close_requested;
        bool refused = app.run_event(ev);
        reply(id, {{"refused", refused}});
        if (!refused && close(label)) {
            RunEvent destroyed;
            destroyed.kind = RunEvent::Kind::window_destroyed;
            destroyed.window = label;
            app.run_event(destroyed);
        }
        return;
    }
    if (kind == "opened_urls") {
        ev.kind = RunEvent::Kind::opened_urls;
        if (auto u = line.find("urls"); u != line.end() && u->is_array()) {
            for (const auto& e : *u)
                if (e.is_string()) ev.urls.push_back(e.get<std::string>());
        }
        app.run_event(ev);
        reply(id, {{"refused", false}});
        return;
    }
    if (kind == "reopen") {
        ev.kind = RunEvent::Kind::reopen;
        app.run_event(ev);
        reply(id, {{"refused", false}});
        return;
    }
    reply(id, {{"error", "unknown run event `" + kind + "`"}});
}

void HeadlessBackend::op_window_set(const json& id, const json& line) {
    auto given = text_member(line, "label");
    if (!given) return reply(id, {{"ok", false}, {"error", not_text("label")}});
    const std::string& label = *given;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        if (auto w = find(label)) {
            found = true;
            auto& s = (*w)->state;
            if (auto v = line.find("visible"); v != line.end() && v->is_boolean()) s.visible = v->get<bool>();
            if (auto v = line.find("minimized"); v != line.end() && v->is_boolean()) s.minimized = v->get<bool>();
            if (auto v = line.find("focused"); v != line.end() && v->is_boolean()) s.focused = v->get<bool>();
            if (auto v = line.find("url"); v != line.end() && v->is_string()) s.url = v->get<std::string>();
            if (auto v = line.find("width"); v != line.end() && v->is_number()) s.width = v->get<double>();
            if (auto v = line.find("height"); v != line.end() && v->is_number()) s.height = v->get<double>();
        }
    }
    if (found) {
        reply(id, {{"ok", true}});
    } else {
        reply(id, {{"ok", false}, {"error", std::string(kNoWindow)}});
    }
}

}  // namespace platform::shell
