#pragma once
// Quit coordination: every request to end the application (quit command, main
// window close, retry from the window) becomes one coordinated quit. New work
// is refused at once, every quit hook is asked to cancel what it holds, and the
// exit happens only when a pass finds everything settled, within 5 seconds;
// otherwise the quit stops "blocked" and the user retries or resumes.
//
// Features register their quit hooks when they land; a hook that is not
// registered yet counts as idle. The approval slots are swept from the slot
// table directly. The order of the pass is fixed in native_shutdown.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "core/quit/shutdown_state.hpp"

namespace native_browser_ui_approval::detail {
class Core;
}
namespace platform::shell {
class App;
}

namespace native_child_queue {
// Raised while the exit of a local child process is not yet confirmed; it
// blocks admission like a pending quit and keeps a quit from settling. Owned by
// the child queue, declared here so that admission can read it from day one.
extern std::atomic<bool> EXIT_UNCERTAIN;
}  // namespace native_child_queue

namespace native_shutdown {

inline constexpr std::string_view kQuitEvent = "tavlinor://native-quit";
inline constexpr std::chrono::seconds kWaitLimit{5};

extern native_shutdown_state::Controller CONTROL;

// True while a quit is pending or a child process exit is unconfirmed. Two
// atomic loads, no lock: safe from any thread, never blocks.
bool admission_blocked();

// ---- quit hooks ---------------------------------------------------------

// Feature hooks of the cancel pass. The answer is idle (true), still running
// (false) or the feature's "unavailable" message (counted as not settled).
enum class Hook : std::uint8_t {
    sorbel_backend,     // native_sorbel::backend::request_quit_cancel
    pet_reply,          // native_pet_reply::request_quit_cancel
    pet_inbox,          // native_pet_inbox::Inbox::clear on the pet inbox
    skill_capture,      // native_skill_capture_commands::request_quit_cancel
    document_capture,   // default: sweeps its tickets and previews slots
    document_viewer,    // default: sweeps its inputs and images slots
    capture_batch,      // default: sweeps plans, frames, exports; first error ends it
    trace_session,      // default: sweeps the trace-session slot
    skill_handoff,      // result ignored
    workflow_handoff,   // result ignored
    agent,              // native_agent::request_quit_cancel
    direct_run,         // native_direct_run::request_quit_cancel
    count
};
using HookFn = Result<bool> (*)();
void set_quit_hook(Hook hook, HookFn fn);  // nullptr restores the default

// Work stopped at the start of every pass; no answer.
enum class PreStep : std::uint8_t { warm_idle_evict, mcp_sessions, cluster_shutdown, remote_stop, count };
// Clean-up latches: while one answers true the quit cannot settle.
enum class Latch : std::uint8_t { mtp_install, runtime_cleanup, mac_vision_cleanup, mlx_active_cleanups, count };

void set_pre_step(PreStep step, void (*fn)());
void set_latch(Latch latch, bool (*uncertain)());

// One pass over every hook in the fixed order; true when settled. Never fails
// and never throws: a hook's error or exception counts as not settled.
bool cancel_and_clean();

// {"admissionBlocked", "phase", "waitSeconds": 5}
nlohmann::json snapshot();

// ---- the coordinated quit -------------------------------------------------

// What the coordinator needs of the window shell.
struct Shell {
    virtual ~Shell() = default;
    virtual void emit_to_main(std::string_view event, const nlohmann::json& payload) = 0;  // errors ignored
    virtual void show_main() = 0;                                                          // errors ignored
    virtual void exit(int status) = 0;  // comes back as an exit request
    virtual void spawn_blocking(std::function<void()> task) = 0;
};

// The coordinator's view of the running application's window shell.
std::shared_ptr<Shell> app_shell(const platform::shell::App& app);

// True: the application may exit now. False: refuse the exit; the coordinator
// completes it later (the waiter runs on the blocking pool).
bool request(std::shared_ptr<Shell> shell);
bool request(const platform::shell::App& app);

// Command bodies (after the caller check of the glue).
nlohmann::json native_quit_status();
void native_quit_retry(std::shared_ptr<Shell> shell);
Status native_quit_resume(Shell& shell);


namespace detail {
// The same on a controller of the test's own, with the test's clock.
bool request_with(native_shutdown_state::Controller& control, std::shared_ptr<Shell> shell,
                  const native_shutdown_state::WaitClock& clock);
nlohmann::json snapshot_of(native_shutdown_state::Controller& control);
Result<bool> sweep_chain(native_browser_ui_approval::detail::Core& first,
                         native_browser_ui_approval::detail::Core& second);
}  // namespace detail

}  // namespace native_shutdown
