#pragma once
// The capture PDF save review (main and worker runs), answered by the generic
// allow or deny.

#include "core/run/run_record.hpp"

namespace native_agent_core {

Result<bool> review_capture_pdf(NativeRun& run, Json payload, MonoTime deadline);

}  // namespace native_agent_core
