#pragma once
// The approved clipboard write of a run: one text put on the system clipboard
// on the window shell's main thread, with the run's whole authority checked
// again right around the write, and never a second attempt. The calling
// worker thread only waits, 25 ms at a time, so that a cancel or an expired
// deadline is noticed within one interval.
//
//   auto result = native_agent::execute_model_clipboard_write(app, run, lease, grant, model_id,
//                                                             binding, std::move(text), deadline);
//   // {"clipboardWriteAccepted": true, ...} or the text that stopped it

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "core/run/run_record.hpp"
#include "core/tools/execution_admission.hpp"
#include "features/policy/api/run_policy.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent {

inline constexpr std::string_view kClipboardNotScheduled = "Clipboard write was not scheduled; no retry";
inline constexpr std::string_view kClipboardPendingSuffix = "; clipboard write may be pending or changed; no retry";
inline constexpr std::string_view kClipboardOutcomeUnavailable =
    "Clipboard outcome unavailable; may have changed; no retry";
inline constexpr std::string_view kClipboardRunUnavailable = "Run unavailable";
inline constexpr std::string_view kClipboardMainNotActive = "Original Main no longer active";
inline constexpr std::string_view kClipboardProviderChanged = "Original clipboard proposal provider changed";
inline constexpr std::string_view kClipboardMainWindowGone = "Main window no longer available";
inline constexpr std::string_view kClipboardWorkerPanicked =
    "Clipboard worker panicked; clipboard may have changed; no retry";

// The run's execution lease behind its lock (empty once the run let it go).
using ClipboardLeaseCell = base::Poisonable<std::optional<shared_execution_admission::Lease>>;

// Blocks the calling thread until the outcome is known. `expected_model` and
// `expected_binding` were captured when the write was prepared (or at run
// start); the selected model and its provider binding must still be these.
Result<nlohmann::json> execute_model_clipboard_write(const platform::shell::App& app,
                                                     const native_agent_core::RunRef& run,
                                                     const std::shared_ptr<ClipboardLeaseCell>& lease,
                                                     const native_global_policy::NativePolicyGrant& grant,
                                                     std::string_view expected_model,
                                                     std::string_view expected_binding, std::string text,
                                                     base::MonoTime deadline);

}  // namespace native_agent
