#include "app/app.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/main_window.hpp"
#include "core/vault/storage.hpp"
#include "core/state/managed_state.hpp"

namespace run {

namespace shell = platform::shell;

// --- process entry --------------------------------------------------------------

Mode select_mode(int argc, const char* const* argv) {
    constexpr std::string_view kPrefix = "chrome-extension://";  // 19 bytes
    if (argc < 2 || argv[1] == nullptr) return Mode::windowed;
    std::string_view first(argv[1]);
    if (first.size() >= kPrefix.size() && first.substr(0, kPrefix.size()) == kPrefix) return Mode::native_messaging;
    return Mode::windowed;
}

int browser_host_main() {
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
}

// --- context --------------------------------------------------------------------

shell::WindowConfig main_window_config() {
    shell::WindowConfig w;
    w.label = "main";
    w.url = std::string(shell::kMainPageUrl);
    w.title = "Tavlinor";
    w.width = 1480;
    w.height = 900;
    w.min_width = 480;
    w.min_height = 640;
    w.visible = false;
    w.resizable = true;
    return w;
}

Context inner() { return Context{std::string(shell::kBundleIdentifier), {main_window_config()}}; }

void register_managed_state(shell::Builder& builder) {
    builder.manage(types::AutomationControlState{});
    builder.manage(types::AppUpdateControlState{false});
    builder.manage_new<types::LocalRuntimeState>();
}

shell::Spawner task_spawner() {
    return [](std::function<void()> task, std::string lane) {
        base::spawn_blocking(std::move(task), base::TaskOptions{.lane = std::move(lane)});
    };
}

// --- steps of subsystems that are not built yet ---------------------------------------
// Each stands at its place in the order until its subsystem lands and replaces it.

namespace not_built {
void native_skill_video_sweep(const std::filesystem::path& /*vault*/) {}
void native_cluster_set_vault(const std::filesystem::path& /*vault*/) {}
void native_cluster_remember_app(const shell::App& /*app*/) {}
void native_cluster_reconnect() {}
void native_agents_resume(const shell::App& /*app*/) {}
void native_warm_idle_watch(const shell::App& /*app*/) {}
void native_remote_autostart(const shell::App& /*app*/) {}
Status native_browser_extension_start(const std::filesystem::path& /*data_dir*/) { return base::ok(); }
Status native_reminders_start(const shell::App& /*app*/) { return base::ok(); }
void native_once_schedule_start(const shell::App& /*app*/) {}
void native_recurring_start(const shell::App& /*app*/) {}
void native_proactive_start(const shell::App& /*app*/) {}
Status desktop_pet_ensure_floating_pet_window(const shell::App& /*app*/) { return base::ok(); }
void stop_skill_capture_for_window_close(const shell::App& /*app*/) {}
void stop_local_runtime_process(const types::StoragePaths& /*paths*/, types::LocalRuntimeState& /*state*/) {}
void stop_managed_browser_service(const types::StoragePaths& /*paths*/) {}
}  // namespace not_built

// --- set-up -------------------------------------------------------------------------

namespace {

std::mutex trace_mutex;
std::vector<std::string> trace;

void traced(std::string_view step) {
    std::lock_guard lock(trace_mutex);
    trace.emplace_back(step);
}

}  // namespace

std::vector<std::string> setup_trace() {
    std::lock_guard lock(trace_mutex);
    return trace;
}

Status setup_hook(shell::App& app) {
    {
        std::lock_guard lock(trace_mutex);
        trace.clear();
    }
    traced("support::state::storage_paths");
    types::StoragePaths paths = TRY(support::state::storage_paths(app));

    traced("native_skill_video::sweep");
    not_built::native_skill_video_sweep(paths.root);

    traced("native_cluster::VAULT");
    not_built::native_cluster_set_vault(paths.root);

    traced("native_cluster::remember_app");
    not_built::native_cluster_remember_app(app);

    traced("native_cluster::reconnect");
    not_built::native_cluster_reconnect();

    traced("native_agents::resume");
    not_built::native_agents_resume(app);

    traced("native_warm_idle::watch");
    not_built::native_warm_idle_watch(app);

    traced("native_remote::autostart");
    not_built::native_remote_autostart(app);

    traced("native_browser_extension::start");
    if (auto data_dir = app.app_data_dir()) {
        if (auto s = not_built::native_browser_extension_start(*data_dir); !s)
            std::cerr << "[browser extension] " << s.error() << std::endl;
    }

    traced("native_reminders::start");
    TRY(not_built::native_reminders_start(app));

    traced("native_once_schedule_commands::start");
    not_built::native_once_schedule_start(app);

    traced("native_recurring_commands::start");
    not_built::native_recurring_start(app);

    traced("native_proactive_commands::start");
    not_built::native_proactive_start(app);

    traced("support::state::storage_paths");
    TRY(support::state::storage_paths(app));

    traced("desktop_pet::ensure_floating_pet_window");
    if (auto s = not_built::desktop_pet_ensure_floating_pet_window(app); !s)
        std::cerr << "[native pet] startup unavailable: " << s.error() << std::endl;

    return base::ok();
}

// --- page load ------------------------------------------------------------------------

void page_load_hook(const shell::Window& window, shell::PageLoadPhase phase) {
    if (phase != shell::PageLoadPhase::finished) return;
    if (window.label() != "main") return;
    auto visible = window.is_visible();
    if (!visible || !*visible) {
        if (auto s = configure_main_window_for_display(window); !s)
            std::cerr << "[tavlinor][startup][warn] Failed to configure main window size: " << s.error() << std::endl;
    }
    (void)window.show();
    (void)window.unminimize();
    (void)window.set_focus();
}

// --- run events -----------------------------------------------------------------------

namespace {

// The scheme of a URL, lower-cased as URL parsers do; empty when there is none.
std::string url_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme;
}

}  // namespace

void exit_cleanup(shell::App& app) {
    auto paths = support::state::storage_paths(app);
    if (!paths) return;
    not_built::stop_local_runtime_process(*paths, app.state<types::LocalRuntimeState>());
    not_built::stop_managed_browser_service(*paths);
}

void run_event_hook(shell::App& app, const shell::RunEvent& event, shell::RunEventControl& control) {
    using Kind = shell::RunEvent::Kind;
    switch (event.kind) {
        case Kind::exit:
            quit_cancel_and_clean(app);
            not_built::stop_skill_capture_for_window_close(app);
            exit_cleanup(app);
            return;
        case Kind::exit_requested:
            if (quit_request(app)) {
                not_built::stop_skill_capture_for_window_close(app);
                exit_cleanup(app);
            } else {
                not_built::stop_skill_capture_for_window_close(app);
                control.refuse();
            }
            return;
        case Kind::window_close_requested:
            if (event.window != "main") return;
            // Closing the main window is a request to quit the application.
            control.refuse();
            not_built::stop_skill_capture_for_window_close(app);
            (void)quit_request(app);
            return;
        case Kind::window_destroyed:
            if (event.window == "main") not_built::stop_skill_capture_for_window_close(app);
            return;
        case Kind::opened_urls:
            for (const auto& url : event.urls) {
                if (url_scheme(url) == shell::kDeepLinkScheme) {
                    reveal_main_window(app);
                    return;
                }
            }
            return;
        case Kind::reopen: {
            auto main = app.get_window("main");
            if (!main) {
                reveal_main_window(app);
                return;
            }
            auto visible = main->is_visible();
            if (!visible || !*visible) reveal_main_window(app);
            return;
        }
        default: return;
    }
}

// --- polling loops -----------------------------------------------------------------------

struct PollingLoop::State {
    std::atomic<bool> stopped{false};
};

void PollingLoop::stop() {
    if (state) state->stopped = true;
}

PollingLoop start_polling_loop(shell::App app, std::chrono::milliseconds interval,
                               std::function<void(shell::App&)> tick) {
    PollingLoop loop;
    loop.state = std::make_shared<PollingLoop::State>();
    auto state = loop.state;
    base::spawn_blocking([app, interval, tick = std::move(tick), state]() mutable {
        while (!state->stopped) {
            tick(app);
            if (state->stopped) break;
            base::clock().sleep_for(interval);
        }
    });
    return loop;
}

// --- the application ----------------------------------------------------------------------

int run(std::shared_ptr<shell::Backend> backend, ContextFactory context_factory) {
    ipc::register_all_commands();

    shell::Builder builder;
    register_managed_state(builder);
    builder.facility("opener").facility("updater");
    builder.on_page_load(&page_load_hook);
    builder.setup(&setup_hook);
    builder.invoke_handler(&invoke_gate);
    builder.run_event_hook(&run_event_hook);
    builder.spawner(task_spawner());

    // The generated context is built on a thread of its own with an 8 MiB stack.
    std::optional<Context> context;
    auto thread = base::spawn_thread({.name = "tav-context", .stack_size = 0x800000}, [&] {
        try {
            context = context_factory();
        } catch (...) {
            std::fputs("tavlinor: the generated application context panicked during its creation\n", stderr);
            std::fflush(stderr);
            std::_Exit(101);
        }
    });
    if (!thread) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    thread->join();

    auto app = builder.build(std::move(backend), context->windows);
    if (!app) {
        std::fprintf(stderr, "error while building tavlinor: %s\n", app.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return shell::run(*app);
}

}  // namespace run
