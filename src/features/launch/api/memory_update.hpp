#pragma once
// After a run has answered: one more model call with the run's own model shows
// the saved memories and the latest exchange and asks for MEMORY, FACT and
// FORGET lines; what comes back updates the saved memory and, for the main
// chat, the fact graph, and the window gets one "memory_update" event with
// the changes. Any failure ends in one "history_warning" event; the answer
// the user has is never touched. The worker calls it (through its launch
// hooks) on its blocking-pool thread, which it blocks until done.

#include <string>
#include <string_view>

#include "features/worker/api/worker.hpp"

namespace native_agent {

inline constexpr std::string_view kMemoryWarning = "Could not save memories this time. The answer is not affected.";

void remember_after_reply(const RememberArgs& args);

}  // namespace native_agent
