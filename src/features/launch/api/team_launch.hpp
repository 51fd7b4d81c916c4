#pragma once
// What the team pump, the schedule pumps and the team introduction ask of
// the single run slot: whether a local team run, a schedule or an
// introduction may start now, the priority-wait hold, which agents own a live
// run, the guard that changes an agent only while it is idle, and the two
// launchers that turn a queued team task into a guarded run start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/run/run_record.hpp"
#include "core/tools/execution_admission.hpp"
#include "features/team/api/agents.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent {

inline constexpr const char* kWindowNotOpen = "The Tavlinor window is not open";
inline constexpr const char* kAgentBusy = "Finish or stop this agent's current task before dismissing it.";
inline constexpr const char* kCleanupUnconfirmed = "An earlier operation has not confirmed cleanup";

// A local team run may take the slot; `auxiliary` is always false in this build.
struct LocalTeamSlot {
    bool auxiliary = false;
};
std::optional<LocalTeamSlot> local_team_slot(const platform::shell::App& app);

// One queued task as a run of the agent's chat: continues the agent's last
// run, and once more from a fresh conversation when that continuation fails
// for any reason but a busy slot. Answers the new run's id.
Result<std::string> start_team_task(const platform::shell::App& app, const std::string& agent_id,
                                    const std::string& text, const std::optional<std::string>& required_model,
                                    bool auxiliary);
// One queued task on a helper lane, always a fresh conversation.
Result<std::string> start_lane_task(const platform::shell::App& app, const std::string& agent_id,
                                    const std::string& text, const std::optional<std::string>& required_model,
                                    native_agent_core::Lane lane);

// The agent id of every live agent-bound run (the slot first, then the
// auxiliary chats); empty when a lock is broken.
std::vector<std::string> occupied_team_threads();

// Applies `update` to the team store while no live run of the agent can be
// admitted.
Result<nlohmann::json> with_idle_team_agent(std::string_view agent_id, const std::filesystem::path& vault,
                                            const native_agents::Update& update);

// True while the last priority mark is at most 5999 ms old (a clock before
// the mark counts as 0 ms).
bool priority_hold_in_force(std::uint64_t now_ms);
bool priority_hold_in_force();

// A snapshot answer; the schedule's own launcher checks again at the claim.
Result<bool> scheduled_slot_available();

// The run slot granted to one team introduction. Dropping it releases the
// lease, finishes the slot's run record and, unless the application is
// quitting, starts the team pump so queued work resumes.
class IntroductionSlot {
public:
    IntroductionSlot(platform::shell::App app, shared_execution_admission::Lease lease, native_agent_core::RunRef run);
    IntroductionSlot(IntroductionSlot&&) noexcept;
    IntroductionSlot& operator=(IntroductionSlot&&) = delete;
    ~IntroductionSlot();

    const native_agent_core::RunRef& run() const { return run_; }

private:
    platform::shell::App app_;
    std::optional<shared_execution_admission::Lease> lease_;
    native_agent_core::RunRef run_;
};
// The slot, none when busy, or an error.
Result<std::optional<IntroductionSlot>> try_introduction_slot(const platform::shell::App& app);

}  // namespace native_agent
