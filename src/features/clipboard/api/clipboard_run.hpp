#pragma once
// The clipboard read of an agent run that was started with the clipboard
// import requested: two reviews on the run record (one local read, then the
// exact snapshot and question to the run's model), one read in between, and
// the grant the run then works under. The run binding (model id, provider
// binding, policy review fingerprint) comes from the worker's callback and is
// compared field by field at every check.
//
//   auto grant = TRY(native_clipboard_run::prepare(run->id, question, recipient, run->cancel_requested,
//                                                  deadline, binding_fn, *run));
//   message = grant.message; deadline = grant.deadline;
//   ... before every later step: TRY(grant.verify(run->id, TRY(binding_fn()), run->cancel_requested));

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/run/run_record.hpp"

namespace native_clipboard_run {

inline constexpr std::string_view kQuestionRequired = "Original Main question required";
inline constexpr std::string_view kReadDenied = "Clipboard read denied; no inference";
inline constexpr std::string_view kSendDenied = "Clipboard transmission denied; no inference";
inline constexpr std::string_view kScopeChanged = "Clipboard scope changed or cancelled";
inline constexpr std::string_view kGrantChanged =
    "Clipboard task recipient, policy, run or deadline changed; no continuation";

// {model id, provider binding, policy review fingerprint}
using Binding = std::array<std::string, 3>;
using BindingFn = std::function<Result<Binding>()>;

struct Grant {
    std::string run;
    Binding binding;
    std::string message;  // the exact message, the only form the snapshot reaches the model in
    base::MonoTime deadline{};

    Status verify(std::string_view run_id, const Binding& fresh, const std::atomic<bool>& cancel) const;
};

Result<Grant> prepare(std::string_view run_id, std::string_view question, std::string_view recipient,
                      const std::atomic<bool>& cancel, base::MonoTime run_deadline, const BindingFn& binding,
                      native_agent_core::NativeRun& run);

}  // namespace native_clipboard_run

namespace native_clipboard_platform {
// The system clipboard's plain text, read once (through the process's
// pasteboard: the display's clipboard in the product, the simulated one in the
// headless shell and the tests).
Result<std::string> read_once();
// Sets the simulated clipboard's text (the headless shell's and the tests').
void set_pasteboard_text(std::optional<std::string> text);
}  // namespace native_clipboard_platform

namespace native_clipboard_import {
inline constexpr std::string_view kTextRule =
    "Clipboard must be nonempty plain Unicode text, at most16KiB, without control characters";
Status validate_text(std::string_view text);
}  // namespace native_clipboard_import
