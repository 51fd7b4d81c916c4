#pragma once
// Unattended work runs only on the selected model when it is ready, and only
// under the provider configuration in force when the user gave consent: the
// current model and its provider binding, and the claim proof of a due
// one-time task that the run carries and re-verifies.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_once_schedule_commands {

inline constexpr const char* kSelectedModelUnavailable = "Selected model unavailable";
inline constexpr const char* kModelNotReady =
    "Scheduled tasks require a ready supported local/OpenAI model; no download or fallback";
inline constexpr const char* kCredentialUnavailable = "API credential unavailable";
inline constexpr const char* kBindingChanged = "Scheduled provider credentials or configuration changed";

// The selected model's id, only when that model is ready for unattended use.
Result<std::string> model(const types::StoragePaths& paths);
// The provider fingerprint of the model id (with the saved key for a cloud model).
Result<std::string> binding(const types::StoragePaths& paths, std::string_view model_id);

}  // namespace native_once_schedule_commands

namespace native_once_schedule {

// The claim proof of a due one-time task, shared by the pump and the run.
struct Proof {
    std::string schedule_id;
    std::uint32_t revision = 0;
    std::string run_id;            // assigned at claim
    std::string prompt;
    std::string model_id;          // recorded at scheduling
    std::string provider_binding;  // recorded at scheduling
    // The proof's own verification against the schedule store (the task
    // still holds this claim), supplied by the pump that claimed it.
    std::function<Status(const types::StoragePaths&)> claim_check;
};
using ProofRef = std::shared_ptr<const Proof>;

}  // namespace native_once_schedule

namespace native_once_schedule_commands {

// The current model's binding equals the proof's, and the proof verifies.
Status verify(const types::StoragePaths& paths, const native_once_schedule::Proof& proof);
// While the run lives: the task still holds its claim, model and binding unchanged.
Status verify_execution(const types::StoragePaths& paths, const native_once_schedule::Proof& proof);

}  // namespace native_once_schedule_commands
