#pragma once
// The clipboard reviews of a run: reading the clipboard (only after the run's
// one clipboard request), replacing it, and copying a selected text; each
// approved with a fresh consent naming its phase and one-time nonce.

#include <atomic>
#include <string_view>

#include "core/run/run_record.hpp"

namespace native_agent_core {

// Kept on the run: whether it has made its one clipboard request.
struct ClipboardRequest {
    std::atomic<bool> requested{false};
};

Status set_clipboard_requested(NativeRun& run);
// Whether the run has made its clipboard request (the tool gate then refuses
// the tools that could move the clipboard's content elsewhere).
bool clipboard_requested(NativeRun& run);
Result<bool> review_clipboard(NativeRun& run, Json payload, MonoTime deadline);
Result<bool> review_clipboard_write(NativeRun& run, Json payload, MonoTime deadline);
Result<bool> review_selected_text_copy(NativeRun& run, std::string_view phase, Json payload, MonoTime deadline);
Status decide_clipboard(NativeRun& run, std::string_view action_id, std::string_view phase, std::string_view nonce,
                        bool confirmed);
Status decide_clipboard_write(NativeRun& run, std::string_view action_id, std::string_view nonce, bool confirmed);
Status decide_selected_text_copy(NativeRun& run, std::string_view action_id, std::string_view phase,
                                 std::string_view nonce, bool confirmed);

}  // namespace native_agent_core
