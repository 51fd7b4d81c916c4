#include "support/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "core/ipc/ipc.hpp"
#include "app/app.hpp"

extern char** environ;

namespace ipc::testing {

namespace shell = platform::shell;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kAnswerBound{120};

std::filesystem::path fresh_temp_dir() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("tavlinor-harness-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

Harness::Harness() : Harness(Options{}) {}

Harness::Harness(Options options) {
    std::filesystem::path dir;
    if (options.data_dir) {
        dir = *options.data_dir;
    } else {
        owned_dir_ = fresh_temp_dir();
        dir = owned_dir_;
    }
    shell::HeadlessBackend::Options bo;
    bo.app_data_dir = dir;
    backend_ = std::make_shared<shell::HeadlessBackend>(bo);
    std::vector<shell::WindowConfig> windows{run::main_window_config()};
    for (auto& w : options.windows) windows.push_back(w);
    shell::Builder builder;
    run::register_managed_state(builder);
    builder.invoke_handler(&run::invoke_gate);
    builder.spawner(run::task_spawner());
    auto app = builder.build(backend_, windows);
    if (!app) throw std::runtime_error(app.error());
    app_ = *app;
    backend_->attach(app_);
}

Harness::~Harness() {
    if (!owned_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(owned_dir_, ec);
    }
}

Answer Harness::invoke(std::string_view command, json payload, std::string window, std::optional<std::string> url) {
    return invoke_payload(command, std::move(payload), std::move(window), std::move(url));
}

Answer Harness::invoke_bytes(std::string_view command, std::string bytes, std::string window) {
    return invoke_payload(command, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(window),
                          std::nullopt);
}

Answer Harness::invoke_payload(std::string_view command, shell::Payload payload, std::string window,
                               std::optional<std::string> url) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        Answer answer;
    };
    auto slot = std::make_shared<Slot>();
    shell::Invocation inv;
    inv.command = std::string(command);
    inv.window.label = window;
    if (url) {
        inv.window.url = *url;
    } else if (auto current = backend_->url(window)) {
        inv.window.url = *current;
    }
    inv.payload = std::move(payload);
    inv.responder = shell::Responder(inv.command, [slot](shell::Responder::Outcome outcome, json value) {
        std::lock_guard lock(slot->mutex);
        slot->answer.handled = true;
        slot->answer.ok = outcome == shell::Responder::Outcome::resolved;
        slot->answer.value = shell::resolve_verbatim(value);
        slot->done = true;
        slot->cv.notify_all();
    });
    bool handled = app_.invoke(std::move(inv));
    if (!handled) return Answer{false, false, shell::command_not_found_message(command)};
    // Bounded: a command that never answers fails the caller instead of hanging it.
    std::unique_lock lock(slot->mutex);
    if (!slot->cv.wait_for(lock, kAnswerBound, [&] { return slot->done; }))
        return Answer{true, false, std::string(command) + " gave no answer within 120 s"};
    return slot->answer;
}

std::vector<shell::HeadlessBackend::EmittedEvent> Harness::events() {
    backend_->drain();
    return backend_->take_events();
}

std::vector<shell::HeadlessBackend::EmittedEvent> Harness::events_until(
    const std::function<bool(const shell::HeadlessBackend::EmittedEvent&)>& stop, std::chrono::milliseconds timeout) {
    return backend_->take_events_until(stop, std::chrono::steady_clock::now() + timeout);
}

// ---------------------------------------------------------------------------

HeadlessProcess::HeadlessProcess(const std::filesystem::path& exe, const std::filesystem::path& data_home,
                                 std::vector<std::string> args) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("HOME=")) continue;
        env_store.emplace_back(kv);
    }
    env_store.push_back("XDG_DATA_HOME=" + data_home.string());
    env_store.push_back("HOME=" + data_home.string());
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe_s = exe.string();
    std::vector<char*> argv{exe_s.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, exe_s.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        throw std::runtime_error("cannot start " + exe_s + ": " + std::strerror(rc));
    }
    in_fd_ = to_child[1];
    out_fd_ = from_child[0];
}

HeadlessProcess::~HeadlessProcess() {
    close_input();
    if (pid_ > 0) {
        int status = 0;
        // Give it a moment to exit on end of input, then stop it.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(10000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

bool HeadlessProcess::send_text(std::string_view text) {
    std::string line(text);
    line += '\n';
    return send_raw(line);
}

bool HeadlessProcess::send_raw(std::string_view line) {
    if (in_fd_ < 0) return false;
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(in_fd_, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool HeadlessProcess::send(const json& line) { return send_text(line.dump()); }

void HeadlessProcess::close_input() {
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

std::optional<json> HeadlessProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            last_raw_ = line;
            auto parsed = json::parse(line, nullptr, false);
            if (parsed.is_discarded()) return json{{"unparsed", line}};
            return parsed;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<json> HeadlessProcess::read_reply(const json& id, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = read_line(left);
        if (!line) return std::nullopt;
        if (line->contains("event")) {
            events_.push_back(*line);
            continue;
        }
        if (line->contains("id") && (*line)["id"] == id) return line;
        events_.push_back(*line);  // other lines (exit, ready, other replies) are kept too
    }
}

long HeadlessProcess::status_value(std::string_view field) const { return testing::status_value(pid_, field); }

std::vector<ThreadName> HeadlessProcess::thread_names() const { return testing::thread_names(pid_); }

long status_value(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        try {
            return std::stol(line.substr(key.size()));
        } catch (const std::exception&) {
            return -1;
        }
    }
    return -1;
}

std::vector<ThreadName> thread_names(pid_t pid) {
    std::vector<ThreadName> names;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string name;
        // A thread that ended since the listing has no name to read.
        if (!std::getline(std::ifstream(task.path() / "comm"), name)) continue;
        names.push_back({static_cast<pid_t>(std::stol(task.path().filename().string())), std::move(name)});
    }
    return names;
}

int HeadlessProcess::wait() {
    close_input();
    if (pid_ <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ipc::testing
