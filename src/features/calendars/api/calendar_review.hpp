#pragma once
// The calendar-event deletion review, answered by the generic allow or deny.

#include "core/run/run_record.hpp"

namespace native_agent_core {

Result<bool> review_calendar_delete(NativeRun& run, Json args, MonoTime deadline);

}  // namespace native_agent_core
