#pragma once
// The tab-selection review of a run: the index of the tab the user picked from
// a bounded private list (nothing when denied).

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/run/run_record.hpp"

namespace native_agent_core {

Result<std::optional<std::uint64_t>> review_tab_selection(NativeRun& run, Json payload, MonoTime deadline);
Status decide_tab_selection(NativeRun& run, std::string_view action_id, std::uint64_t index, bool scope_confirmed);

}  // namespace native_agent_core
