#pragma once
// platform::shell: the window shell that the application runs in.
//
// Labelled windows with a page address, monitors, events to windows, the
// page-load / set-up / run-event hooks and the invoke handler through which
// page scripts call named commands. One interface, several back ends: the
// headless back end keeps windows in memory and is driven by JSON lines
// (tavlinor-headless); a GTK/WebKit back end implements the same Backend.
//
// Threading: hooks and synchronous invocations run on the shell's main thread
// (the thread that called App::run). Window operations and emit() may be
// called from any thread; back ends serialise them.

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace platform::shell {

// The custom scheme and host under which the embedded front end is served.
inline constexpr std::string_view kAssetScheme = "tavlinor-app";
inline constexpr std::string_view kMainPageUrl = "tavlinor-app://localhost/app";
// Deep links carry this scheme.
inline constexpr std::string_view kDeepLinkScheme = "tavlinor";
// The bundle identifier that names the application data folder.
inline constexpr std::string_view kBundleIdentifier = "ai.tavlinor.desktop";

// The shell's own error texts. The system relies only on their naming the
// command and the key.
std::string command_not_found_message(std::string_view command);
std::string missing_key_message(std::string_view command, std::string_view key);
std::string bytes_payload_message(std::string_view command, std::string_view key);
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason);
inline constexpr std::string_view kNotWebviewWindowMessage = "current webview is not a webview window";

// A monitor as the platform reports it: work area in physical pixels.
struct Monitor {
    double work_width = 0;
    double work_height = 0;
    double scale = 1.0;
};

struct WindowConfig {
    std::string label;
    std::string url;          // page address the window opens at
    double width = 800;       // logical points
    double height = 600;
    double min_width = 0;     // 0: no minimum
    double min_height = 0;
    bool visible = false;
    bool resizable = true;
    std::string title;
};

// What the headless `window` operation reports.
struct WindowState {
    bool exists = false;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    double width = 0, height = 0;
    double min_width = 0, min_height = 0;
    bool resizable = false;
    bool centered = false;
    std::string url;
};

enum class PageLoadPhase { started, finished };

struct RunEvent {
    enum class Kind {
        ready,                   // the event loop is ready (set-up already ran)
        exit_requested,          // refusable: user quit, App::exit, end of input
        exit,                    // the event loop is about to end
        window_close_requested,  // refusable
        window_destroyed,
        opened_urls,             // deep links delivered by the system
        reopen,                  // the dock / launcher icon was activated
        other,
    };
    Kind kind = Kind::other;
    std::string window;              // label, for window events
    std::vector<std::string> urls;   // for opened_urls
    std::optional<int> code;         // for exit_requested from App::exit, and exit
};

// Decides a refusable run event. refuse() is ignored for events that cannot be refused.
class RunEventControl {
public:
    void refuse() { refused_ = true; }
    bool refused() const { return refused_; }
private:
    bool refused_ = false;
};

using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// JSON text written as it stands inside an answer or event: a record whose
// keys keep their declared order. Anywhere in a value; writers splice it in.
nlohmann::json verbatim_json(std::string compact_text);
// Writes a value compactly, splicing verbatim texts.
std::string dump_json(const nlohmann::json& value);
// The value with every verbatim text parsed (key order becomes byte order).
nlohmann::json resolve_verbatim(const nlohmann::json& value);

// The answer channel of one invocation: exactly one answer reaches the page.
// A responder dropped without answering answers with a failure, so that no
// page call stays open for ever.
class Responder {
public:
    enum class Outcome { resolved, rejected, dropped };
    // Receives the one answer; `dropped` when the responder died unanswered.
    using Sink = std::function<void(Outcome outcome, nlohmann::json value)>;
    Responder() = default;
    Responder(std::string command, Sink sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(nlohmann::json value);
    void reject(nlohmann::json value);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class App;

// The calling webview window as a command sees it: its label and the
// address of the page that made the call.
struct WebviewWindow {
    std::string label;
    std::optional<std::string> url;  // none when the page address cannot be read
};

// One page-script call.
struct Invocation {
    std::string command;
    WebviewWindow window;   // label empty: the caller is not a webview window
    Payload payload = nlohmann::json::object();
    Responder responder;
};

// The back end: everything the shell asks of a windowing system.
class Backend {
public:
    virtual ~Backend() = default;
    virtual Status create_window(const WindowConfig& config) = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual WindowState window_state(std::string_view label) = 0;
    virtual Result<std::string> url(std::string_view label) = 0;
    virtual Result<bool> is_visible(std::string_view label) = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status hide(std::string_view label) = 0;
    virtual Status unminimize(std::string_view label) = 0;
    virtual Status set_focus(std::string_view label) = 0;
    virtual Status set_resizable(std::string_view label, bool resizable) = 0;
    virtual Status set_min_size(std::string_view label, double width, double height) = 0;
    virtual Status set_size(std::string_view label, double width, double height) = 0;
    virtual Status center(std::string_view label) = 0;
    virtual Status close(std::string_view label) = 0;
    virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    // Delivers an event to one window (label) or, with an empty label, to all.
    virtual void emit(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    // Runs fn on the main thread, after what is queued.
    virtual void post(std::function<void()> fn) = 0;
    // Asks the event loop to exit with this status: the run-event hook sees
    // exit_requested with the code and may refuse.
    virtual void request_exit(int code) = 0;
    // Runs the event loop until the application exits; returns the exit status.
    virtual int run(App& app) = 0;
};

class Window;

// The application handle: cheap to copy, valid on any thread.
class App {
public:
    App() = default;

    std::optional<Window> get_window(std::string_view label) const;
    Result<Window> create_window(const WindowConfig& config) const;
    std::vector<std::string> window_labels() const;

    // Events to the pages: one window, or every window.
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;
    void emit(std::string_view event, const nlohmann::json& payload) const;

    // The application data folder (created by its users, not here).
    Result<std::filesystem::path> app_data_dir() const;

    Result<std::optional<Monitor>> primary_monitor() const;

    // Asks the application to exit with this status. The request passes
    // through the run-event hook (exit_requested with the code) and may be
    // refused there.
    void exit(int code) const;

    // Runs fn on the main thread.
    void run_on_main_thread(std::function<void()> fn) const;

    // Spawns a detached task on the asynchronous runtime.
    void spawn(std::function<void()> task, std::string lane = {}) const;

    // Managed state registered on the builder, by type.
    template <class T>
    T& state() const {
        return *static_cast<T*>(state_ptr(std::type_index(typeid(T))));
    }
    template <class T>
    bool has_state() const { return find_state(std::type_index(typeid(T))) != nullptr; }
    // Type names of the managed state in registration order.
    std::vector<std::type_index> state_order() const;

    // Facilities registered on the builder, in order ("opener", "updater").
    std::vector<std::string> facilities() const;

    Backend& backend() const;
    bool valid() const { return static_cast<bool>(core_); }

    // --- used by back ends --------------------------------------------------
    // Hands one invocation to the invoke handler; false when no command has the name.
    bool invoke(Invocation invocation) const;
    void page_loaded(std::string_view label, PageLoadPhase phase) const;
    // Delivers a run event to the run-event hook; returns whether it was refused.
    bool run_event(const RunEvent& event) const;
    // Runs the set-up hook; an error aborts start-up.
    Status setup() const;

    struct Core;
    explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::weak_ptr<Core> weak() const { return core_; }

private:
    void* state_ptr(std::type_index type) const;
    void* find_state(std::type_index type) const;
    std::shared_ptr<Core> core_;
};

// A window by label; operations fail when the window no longer exists.
class Window {
public:
    Window(App app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    const App& app() const { return app_; }
    Result<std::string> url() const;
    Result<bool> is_visible() const;
    Status show() const;
    Status hide() const;
    Status unminimize() const;
    Status set_focus() const;
    Status set_resizable(bool resizable) const;
    Status set_min_size(double width, double height) const;
    Status set_size(double width, double height) const;
    Status center() const;
    Status close() const;
    Result<std::optional<Monitor>> current_monitor() const;
    Result<std::optional<Monitor>> primary_monitor() const;
    void emit(std::string_view event, const nlohmann::json& payload) const;

private:
    App app_;
    std::string label_;
};

using SetupHook = std::function<Status(App&)>;
using PageLoadHook = std::function<void(const Window&, PageLoadPhase)>;
using RunEventHook = std::function<void(App&, const RunEvent&, RunEventControl&)>;
using InvokeHandler = std::function<bool(App&, Invocation)>;
// Runs a detached task; `lane` names the kind of work (a command's name) so
// that the pool can share its workers between kinds.
using Spawner = std::function<void(std::function<void()> task, std::string lane)>;

class Builder {
public:
    Builder();
    template <class T>
    Builder& manage(T value) {
        auto holder = std::make_shared<T>(std::move(value));
        add_state(std::type_index(typeid(T)), std::shared_ptr<void>(holder, holder.get()));
        return *this;
    }
    // Registers state constructed in place (for types that cannot move).
    template <class T, class... Args>
    Builder& manage_new(Args&&... args) {
        auto holder = std::make_shared<T>(std::forward<Args>(args)...);
        add_state(std::type_index(typeid(T)), std::shared_ptr<void>(holder, holder.get()));
        return *this;
    }
    // Registers a facility of the shell by name (opener, updater …).
    Builder& facility(std::string name);
    Builder& on_page_load(PageLoadHook hook);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& run_event_hook(RunEventHook hook);
    // How detached tasks are spawned (the asynchronous runtime).
    Builder& spawner(Spawner spawner);
    // Builds the application on a back end; fails when the back end or the
    // configured windows cannot be set up.
    Result<App> build(std::shared_ptr<Backend> backend, std::vector<WindowConfig> windows);

private:
    void add_state(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<App::Core> core_;
};

// Runs the event loop of a built application; returns the exit status.
int run(App& app);

}  // namespace platform::shell
