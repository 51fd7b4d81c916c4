#pragma once
// The image-edit transmission review (main and worker runs), answered by the
// generic allow or deny.

#include "core/run/run_record.hpp"

namespace native_agent_core {

Result<bool> review_image_edit(NativeRun& run, Json payload, MonoTime deadline);

}  // namespace native_agent_core
