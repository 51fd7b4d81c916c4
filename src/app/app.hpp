#pragma once
// Process entry and application start-up: the mode choice, the shell's
// managed state, the hooks (set-up, page load, run events) and the exit
// clean-up.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"
#include "core/quit/quit_coordinator.hpp"

namespace run {

// --- process entry ------------------------------------------------------------

enum class Mode { windowed, native_messaging };
// A first argument of at least 19 bytes beginning with "chrome-extension://"
// (exact, case-sensitive) selects the native-messaging host; anything else,
// or no argument, the windowed application.
Mode select_mode(int argc, const char* const* argv);

// The native-messaging host until the browser bridge is built: reads standard
// input to its end and returns 0, without a window or a vault.
int browser_host_main();

// --- generated application context ---------------------------------------------

// What the shell is built from: the application identity and its configured
// windows (only "main").
struct Context {
    std::string identifier;
    std::vector<platform::shell::WindowConfig> windows;
};
// Builds the generated application context.
Context inner();
platform::shell::WindowConfig main_window_config();

// --- the pieces of start-up (also used by the test harness) ----------------------

// The three managed state objects, in order.
void register_managed_state(platform::shell::Builder& builder);
// Detached command tasks and loops: the elastic blocking pool.
platform::shell::Spawner task_spawner();

// --- hooks ---------------------------------------------------------------------------

Status setup_hook(platform::shell::App& app);
void page_load_hook(const platform::shell::Window& window, platform::shell::PageLoadPhase phase);
void run_event_hook(platform::shell::App& app, const platform::shell::RunEvent& event,
                    platform::shell::RunEventControl& control);
// Stops the local inference server and the managed browser; runs for the exit
// event and for an allowed exit request. Safe to repeat.
void exit_cleanup(platform::shell::App& app);

// The names of the set-up steps in the order they ran in this process (tests).
std::vector<std::string> setup_trace();

// A loop on the blocking pool: tick, then sleep `interval` on base::clock(), for
// ever. The handle only serves tests; production loops are never stopped.
class PollingLoop {
public:
    void stop();
    struct State;
    std::shared_ptr<State> state;
};
PollingLoop start_polling_loop(platform::shell::App app, std::chrono::milliseconds interval,
                               std::function<void(platform::shell::App&)> tick);

// --- the application ------------------------------------------------------------------

using ContextFactory = std::function<Context()>;
// Builds the application on a back end and runs its event loop until it exits;
// returns the exit status. Fatal start-up errors end the process with status 101.
int run(std::shared_ptr<platform::shell::Backend> backend, ContextFactory context = inner);

}  // namespace run
