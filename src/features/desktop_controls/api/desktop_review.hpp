#pragma once
// The desktop-control reviews of a run: a semantic effect (save, quit, close,
// a named key, …) and the phases of a window focus, each approved on the run's
// review channel with a fresh consent naming exactly that effect or phase.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/run/run_record.hpp"

namespace native_agent_core {

Result<bool> review_semantic_action(NativeRun& run, Json payload, MonoTime deadline);
Status decide_semantic(NativeRun& run, std::string_view action_id, std::string_view effect, bool effect_confirmed);
Status decide_window_focus(NativeRun& run, std::string_view action_id, std::string_view phase, std::string_view nonce,
                           std::optional<std::uint64_t> index, bool confirmed);

}  // namespace native_agent_core
