#pragma once
// The document viewer's reviews ("document_viewer_source_local", "…_screen_local",
// "…_save_local", "…_receipt_local"), answered by the generic allow or deny.

#include <string_view>

#include "core/run/run_record.hpp"

namespace native_agent_core {

Result<bool> review_document_viewer(NativeRun& run, std::string_view tool, Json args, MonoTime deadline);

}  // namespace native_agent_core
