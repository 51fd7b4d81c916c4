#pragma once
// Saved-skill steps: each local step of a replayed skill waits on the run's
// review channel for the user's exact approval of that step and phase; and
// the run's private skill-recovery receipt.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/poisonable.hpp"
#include "core/run/run_record.hpp"

namespace native_agent_core {

// The user's choice for the step (nothing when denied).
Result<std::optional<Json>> review_skill_local(NativeRun& run, std::string_view phase, Json payload,
                                               std::uint64_t step, MonoTime deadline);
Status decide_skill_local(NativeRun& run, std::string_view action_id, std::uint64_t step, std::string_view phase,
                          std::optional<Json> choice, bool approve);

// Kept on the run: the receipt, null when none.
struct SkillRecovery {
    base::Poisonable<Json> receipt;
};
Status set_private_skill_recovery(NativeRun& run, std::uint64_t step, std::string_view text, std::string_view status);
Result<Json> get_private_skill_recovery(NativeRun& run);

}  // namespace native_agent_core
