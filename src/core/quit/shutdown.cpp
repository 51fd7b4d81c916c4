#include "core/quit/shutdown.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/approvals/browser_ui_approval.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "core/tools/execution_admission.hpp"

namespace native_child_queue {
std::atomic<bool> EXIT_UNCERTAIN{false};
}

namespace native_shutdown {

constinit native_shutdown_state::Controller CONTROL;

bool admission_blocked() { return CONTROL.quitting() || native_child_queue::EXIT_UNCERTAIN.load(); }

namespace {
Result<bool> sweep_core(native_browser_ui_approval::detail::Core& core);
}

namespace detail {
// The second slot of a chained pair is asked only when the first answered
// without an error.
Result<bool> sweep_chain(native_browser_ui_approval::detail::Core& first,
                         native_browser_ui_approval::detail::Core& second) {
    auto a = sweep_core(first);
    if (!a) return a;
    auto b = sweep_core(second);
    if (!b) return b;
    return *a && *b;
}
}  // namespace detail

namespace {

using native_browser_ui_approval::SlotId;

std::array<std::atomic<HookFn>, static_cast<std::size_t>(Hook::count)> g_hooks{};
std::array<std::atomic<void (*)()>, static_cast<std::size_t>(PreStep::count)> g_pre{};
std::array<std::atomic<bool (*)()>, static_cast<std::size_t>(Latch::count)> g_latches{};

// Every answer of a hook goes through here: an error or an exception counts as
// not settled and never reaches the controller.
template <class F>
Result<bool> guarded(F&& f) {
    try {
        return f();
    } catch (...) {
        return base::fail("quit hook failed");
    }
}

Result<bool> sweep_core(native_browser_ui_approval::detail::Core& core) {
    return guarded([&] { return core.request_quit_cancel(); });
}

Result<bool> sweep_slot(SlotId id) { return sweep_core(native_browser_ui_approval::detail::core(id)); }

// Both slots asked on every call; idle only when both are.
Result<bool> sweep_both(SlotId a, SlotId b) {
    auto first = sweep_slot(a);
    auto second = sweep_slot(b);
    if (!first) return first;
    if (!second) return second;
    return *first && *second;
}

// Default bodies of the feature hooks that own approval slots, so that quit
// reaches those slots before the features register hooks of their own.
Result<bool> default_hook(Hook hook) {
    switch (hook) {
        case Hook::document_capture:
            return sweep_both(SlotId::document_capture_tickets, SlotId::document_capture_previews);
        case Hook::document_viewer:
            return sweep_both(SlotId::document_viewer_inputs, SlotId::document_viewer_images);
        case Hook::capture_batch: {
            bool idle = true;
            for (auto id : {SlotId::capture_batch_plans, SlotId::capture_batch_frames,
                            SlotId::capture_batch_exports}) {
                auto r = sweep_slot(id);
                if (!r) return r;
                idle = idle && *r;
            }
            return idle;
        }
        case Hook::trace_session: return sweep_slot(SlotId::trace_session);
        default: return true;  // nothing of an unbuilt feature can be running
    }
}

Result<bool> call_hook(Hook hook) {
    HookFn fn = g_hooks[static_cast<std::size_t>(hook)].load();
    if (!fn) return default_hook(hook);
    return guarded(fn);
}

Result<bool> sweep_chain(SlotId first, SlotId second) {
    return detail::sweep_chain(native_browser_ui_approval::detail::core(first),
                               native_browser_ui_approval::detail::core(second));
}

struct Step {
    enum Kind : std::uint8_t { slot, hook, hook_no_result, chain, slot_with_hook, gate } kind;
    SlotId slot_id{};
    SlotId second{};
    Hook hook_id{};
};

constexpr Step S(SlotId id) { return {Step::slot, id, {}, {}}; }
constexpr Step H(Hook h) { return {Step::hook, {}, {}, h}; }
constexpr Step N(Hook h) { return {Step::hook_no_result, {}, {}, h}; }
constexpr Step C(SlotId a, SlotId b) { return {Step::chain, a, b, {}}; }

// The order of the cancel pass.
constexpr Step kSteps[] = {
    {Step::slot_with_hook, SlotId::sorbel_install, {}, Hook::sorbel_backend},
    S(SlotId::mtp_install),
    S(SlotId::mac_vision_install),
    S(SlotId::policy_upgrade),
    S(SlotId::history_archive),
    S(SlotId::telegram_poll),
    H(Hook::pet_reply),
    H(Hook::pet_inbox),
    S(SlotId::text_insertion),
    S(SlotId::file_quarantine),
    S(SlotId::delete_selection),
    S(SlotId::desktop_text),
    S(SlotId::telegram_outbound),
    S(SlotId::named_session),
    H(Hook::skill_capture),
    S(SlotId::capture_pdf),
    H(Hook::document_capture),
    C(SlotId::document_open, SlotId::document_open_search),
    H(Hook::document_viewer),
    S(SlotId::image_edit),
    S(SlotId::image_normalize),
    S(SlotId::video_generate),
    S(SlotId::music),
    S(SlotId::image_generate),
    H(Hook::capture_batch),
    C(SlotId::auto_capture, SlotId::auto_capture_images),
    S(SlotId::tts_export),
    S(SlotId::tts),
    S(SlotId::calendar_delete),
    S(SlotId::calendar_create),
    S(SlotId::desktop_preview),
    {Step::gate, {}, {}, {}},
    S(SlotId::visual_drag),
    S(SlotId::visual_click),
    S(SlotId::escape),
    S(SlotId::navigation),
    S(SlotId::window_close),
    S(SlotId::activation),
    S(SlotId::visual_pointer),
    H(Hook::trace_session),
    S(SlotId::desktop_scroll),
    S(SlotId::desktop_press),
    N(Hook::skill_handoff),
    N(Hook::workflow_handoff),
    S(SlotId::save),
    H(Hook::agent),
    H(Hook::direct_run),
    S(SlotId::recorded_app),
    S(SlotId::selected_app),
    S(SlotId::app_quit),
    S(SlotId::system_app),
    S(SlotId::browser_close_tab),
    S(SlotId::browser_pdf),
    S(SlotId::recorded_navigation),
    S(SlotId::browser_workspace),
};
static_assert(std::size(kSteps) == 55);

Result<bool> run_step(const Step& step) {
    switch (step.kind) {
        case Step::slot: return sweep_slot(step.slot_id);
        case Step::hook: return call_hook(step.hook_id);
        case Step::hook_no_result:
            (void)call_hook(step.hook_id);
            return true;
        case Step::chain: return sweep_chain(step.slot_id, step.second);
        case Step::slot_with_hook: {
            auto slot = sweep_slot(step.slot_id);
            auto hook = call_hook(step.hook_id);
            if (!slot) return slot;
            if (!hook) return hook;
            return *slot && *hook;
        }
        case Step::gate: return guarded([] { return shared_execution_admission::request_quit_cancel(); });
    }
    return false;
}

bool any_latch_raised() {
    if (native_child_queue::EXIT_UNCERTAIN.load()) return true;
    for (auto& latch : g_latches) {
        auto fn = latch.load();
        if (!fn) continue;
        try {
            if (fn()) return true;
        } catch (...) {
            return true;
        }
    }
    return false;
}

void run_plain(void (*fn)()) {
    if (!fn) return;
    try {
        fn();
    } catch (...) {
    }
}

const native_shutdown_state::WaitClock& real_clock() {
    static const native_shutdown_state::WaitClock clock{[] { return base::mono_now(); },
                                                        [](std::chrono::nanoseconds d) { base::clock().sleep_for(d); }};
    return clock;
}

void publish(Shell& shell, native_shutdown_state::Controller& control) {
    try {
        shell.emit_to_main(kQuitEvent, detail::snapshot_of(control));
    } catch (...) {
    }
}

}  // namespace

void set_quit_hook(Hook hook, HookFn fn) { g_hooks[static_cast<std::size_t>(hook)].store(fn); }
void set_pre_step(PreStep step, void (*fn)()) { g_pre[static_cast<std::size_t>(step)].store(fn); }
void set_latch(Latch latch, bool (*fn)()) { g_latches[static_cast<std::size_t>(latch)].store(fn); }

bool cancel_and_clean() {
    for (auto& pre : g_pre) run_plain(pre.load());
    bool settled = true;
    for (const auto& step : kSteps) {
        auto r = run_step(step);
        if (!r || !*r) settled = false;
    }
    return settled && !any_latch_raised();
}

nlohmann::json snapshot() { return detail::snapshot_of(CONTROL); }

nlohmann::json detail::snapshot_of(native_shutdown_state::Controller& control) {
    auto phase = control.phase();
    nlohmann::json out = nlohmann::json::object();
    out["admissionBlocked"] = control.quitting() || native_child_queue::EXIT_UNCERTAIN.load();
    out["phase"] = phase ? std::string(native_shutdown_state::phase_name(*phase)) : std::string("blocked");
    out["waitSeconds"] = kWaitLimit.count();
    return out;
}

namespace {

class AppShell final : public Shell {
public:
    explicit AppShell(platform::shell::App app) : app_(std::move(app)) {}
    void emit_to_main(std::string_view event, const nlohmann::json& payload) override {
        app_.emit_to("main", event, payload);
    }
    void show_main() override {
        if (auto window = app_.get_window("main")) (void)window->show();
    }
    void exit(int status) override { app_.exit(status); }
    void spawn_blocking(std::function<void()> task) override { base::spawn_blocking(std::move(task)); }

private:
    platform::shell::App app_;
};

}  // namespace

std::shared_ptr<Shell> app_shell(const platform::shell::App& app) { return std::make_shared<AppShell>(app); }

bool request(std::shared_ptr<Shell> shell) { return detail::request_with(CONTROL, std::move(shell), real_clock()); }
bool request(const platform::shell::App& app) { return request(app_shell(app)); }

bool detail::request_with(native_shutdown_state::Controller& control, std::shared_ptr<Shell> shell_ptr,
                          const native_shutdown_state::WaitClock& clock) {
    using native_shutdown_state::Begin;
    using native_shutdown_state::Pass;
    Shell& shell = *shell_ptr;
    auto begun = control.begin();
    if (!begun) {
        publish(shell, control);
        return false;
    }
    if (begun->kind == Begin::exit_now) return true;
    if (begun->kind == Begin::already_pending) {
        publish(shell, control);
        return false;
    }
    const auto generation = begun->generation;
    const native_shutdown_state::Sweep sweep = [] { return cancel_and_clean(); };
    Pass first = control.poll(generation, sweep);
    publish(shell, control);
    shell.spawn_blocking([&control, shell_ptr, generation, first, sweep, clock] {
        Shell& shell = *shell_ptr;
        if (first == Pass::stale) return;
        auto outcome = control.wait(generation, kWaitLimit, first, sweep, clock);
        if (outcome == native_shutdown_state::Waited::stale) return;
        const bool settled = outcome == native_shutdown_state::Waited::settled;
        if (!control.complete(generation, settled)) return;
        if (settled) {
            publish(shell, control);
            shell.exit(0);
        } else {
            try {
                shell.show_main();
            } catch (...) {
            }
            publish(shell, control);
        }
    });
    return false;
}

nlohmann::json native_quit_status() { return snapshot(); }

void native_quit_retry(std::shared_ptr<Shell> shell) { (void)request(std::move(shell)); }

Status native_quit_resume(Shell& shell) {
    TRY(CONTROL.resume());
    publish(shell, CONTROL);
    return base::ok();
}

}  // namespace native_shutdown
