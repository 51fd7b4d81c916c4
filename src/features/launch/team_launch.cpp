// The run slot as the team, the schedules and the introductions see it, and
// the team and lane launchers. Lock order everywhere: ACTIVE, then
// AUXILIARY_CHATS; the team store's own lock inside both.

#include "features/launch/api/team_launch.hpp"

#include <chrono>

#include "base/uuid.hpp"
#include "core/quit/shutdown.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/launch/api/run_start.hpp"

namespace native_agent {

using native_agent_core::NativeRun;
using native_agent_core::RunRef;

namespace {

bool live(const RunRef& run) { return run && !run->finished.load(); }

std::optional<std::string> agent_of(const RunRef& run) {
    if (!live(run)) return std::nullopt;
    if (auto team = run->team.get()) return team->first;
    return std::nullopt;
}

// The main window as a caller, for the guarded start's own check.
std::optional<platform::shell::WebviewWindow> main_window(const platform::shell::App& app) {
    auto window = app.get_window("main");
    if (!window) return std::nullopt;
    platform::shell::WebviewWindow caller{"main", std::nullopt};
    if (auto url = window->url()) caller.url = *url;
    return caller;
}

Result<NativeStartRequest> team_request(const std::string& agent_id, const std::string& text,
                                        const std::optional<std::string>& previous,
                                        const std::optional<std::string>& required_model) {
    Json body{{"message", text}, {"previousRunId", previous ? Json(*previous) : Json(nullptr)}, {"agentId", agent_id}};
    NativeStartRequest request = TRY(read_start_request(body));
    request.expectedModel = required_model;
    request.delegated = true;
    return request;
}

}  // namespace

std::optional<LocalTeamSlot> local_team_slot(const platform::shell::App&) {
    if (SETTINGS_BUSY.load() || native_shutdown::admission_blocked()) return std::nullopt;
    auto active = ACTIVE.lock();
    if (!active) return std::nullopt;
    auto chats = AUXILIARY_CHATS.lock();
    if (!chats) return std::nullopt;
    const auto& slot = active->get();
    if (slot && live(*slot)) return std::nullopt;
    for (const auto& chat : chats->get())
        if (live(chat)) return std::nullopt;
    return LocalTeamSlot{false};
}

Result<std::string> start_team_task(const platform::shell::App& app, const std::string& agent_id,
                                    const std::string& text, const std::optional<std::string>& required_model,
                                    bool auxiliary) {
    auto window = main_window(app);
    if (!window) return base::fail(kWindowNotOpen);
    types::StoragePaths paths = TRY(support::state::storage_paths());
    auto start = [&](const std::optional<std::string>& previous) -> Result<std::string> {
        NativeStartRequest request = TRY(team_request(agent_id, text, previous, required_model));
        auto started = TRY(start_native_task_guarded(app, *window, std::move(request), std::nullopt, false, auxiliary));
        return started.runId;
    };
    const auto last = native_agents::last_run(paths.root, agent_id);
    if (!last) return start(std::nullopt);
    auto continued = start(last);
    if (continued) return continued;
    const std::string& error = continued.error();
    if (error.find("already active") != std::string::npos || error == kExclusiveChatRequired) return continued;
    // The previous conversation could not be continued: begin a fresh one, once.
    return start(std::nullopt);
}

Result<std::string> start_lane_task(const platform::shell::App& app, const std::string& agent_id,
                                    const std::string& text, const std::optional<std::string>& required_model,
                                    native_agent_core::Lane lane) {
    auto window = main_window(app);
    if (!window) return base::fail(kWindowNotOpen);
    NativeStartRequest request = TRY(team_request(agent_id, text, std::nullopt, required_model));
    request.lane = std::move(lane);
    auto started = TRY(start_native_task(app, *window, std::move(request), false));
    return started.runId;
}

std::vector<std::string> occupied_team_threads() {
    std::vector<std::string> out;
    auto active = ACTIVE.lock();
    if (!active) return out;
    auto chats = AUXILIARY_CHATS.lock();
    if (!chats) return out;
    if (const auto& slot = active->get(); slot)
        if (auto agent = agent_of(*slot)) out.push_back(*agent);
    for (const auto& chat : chats->get())
        if (auto agent = agent_of(chat)) out.push_back(*agent);
    return out;
}

Result<Json> with_idle_team_agent(std::string_view agent_id, const std::filesystem::path& vault,
                                  const native_agents::Update& update) {
    auto active = ACTIVE.lock();
    if (!active) return base::fail(std::string(kRegistryUnavailable));
    auto chats = AUXILIARY_CHATS.lock();
    if (!chats) return base::fail(std::string(kRegistryUnavailable));
    std::vector<RunRef> runs;
    if (const auto& slot = active->get(); slot) runs.push_back(*slot);
    runs.insert(runs.end(), chats->get().begin(), chats->get().end());
    for (const auto& run : runs)
        if (auto agent = agent_of(run); agent && *agent == agent_id) return base::fail(kAgentBusy);
    // Both locks stay held: no run of this agent can be admitted meanwhile.
    return native_agents::with(vault, update);
}

bool priority_hold_in_force(std::uint64_t now_ms) {
    const std::uint64_t mark = PRIORITY_WAIT_MS.load();
    const std::uint64_t elapsed = now_ms > mark ? now_ms - mark : 0;
    return elapsed < 6000;
}

bool priority_hold_in_force() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return priority_hold_in_force(ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

Result<bool> scheduled_slot_available() {
    auto active = ACTIVE.lock();
    if (!active) return base::fail(std::string("Native registry unavailable"));
    if (SETTINGS_BUSY.load() || native_shutdown::admission_blocked()) return false;
    if (const auto& slot = active->get(); slot && live(*slot)) return false;
    return !auxiliary_busy();
}

IntroductionSlot::IntroductionSlot(platform::shell::App app, shared_execution_admission::Lease lease, RunRef run)
    : app_(std::move(app)), lease_(std::move(lease)), run_(std::move(run)) {}

IntroductionSlot::IntroductionSlot(IntroductionSlot&& other) noexcept
    : app_(std::move(other.app_)), lease_(std::move(other.lease_)), run_(std::move(other.run_)) {
    other.lease_.reset();
}

IntroductionSlot::~IntroductionSlot() {
    if (!run_) return;  // moved from
    lease_.reset();
    run_->finish_with_outcome(std::nullopt, std::nullopt);
    // The run slot is free again before the pump looks for it.
    if (!native_shutdown::admission_blocked()) native_agents::pump(app_);
}

Result<std::optional<IntroductionSlot>> try_introduction_slot(const platform::shell::App& app) {
    auto active = ACTIVE.lock();
    if (!active) return base::fail(std::string(kRegistryUnavailable));
    if (native_shutdown::admission_blocked()) return base::fail(kQuitting);
    if (SETTINGS_BUSY.load()) return std::optional<IntroductionSlot>();
    auto& slot = active->get();
    if (slot && live(*slot)) return std::optional<IntroductionSlot>();
    if (auxiliary_busy()) return std::optional<IntroductionSlot>();
    const auto gate = shared_execution_admission::snapshot();
    if (!gate) return base::fail(gate.error());
    if (gate->uncertain) return base::fail(kCleanupUnconfirmed);
    if (gate->owner != "idle") return std::optional<IntroductionSlot>();
    auto lease = shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun);
    if (!lease) return std::optional<IntroductionSlot>();
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::worker);
    // A refused claim drops the lease with `lease` going out of scope.
    TRY(native_agent_core::claim_native_run_slot(slot, run, native_shutdown::admission_blocked()));
    return std::optional<IntroductionSlot>(IntroductionSlot(app, std::move(*lease), std::move(run)));
}

}  // namespace native_agent
