#pragma once
// The claim proof of a due occurrence of a recurring series, which the run
// carries and re-verifies against the current model and provider binding.

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_recurring_store {

struct Proof {
    std::string series_id;
    std::string occurrence_due;    // date-time with offset
    std::string run_id;            // assigned at claim
    std::string prompt;
    std::string model_id;          // bound at registration
    std::string provider_binding;  // bound at registration
    // The occurrence still holds this claim in the series journal; supplied
    // by the pump that claimed it.
    std::function<Status(const types::StoragePaths&)> claim_check;
};
using ProofRef = std::shared_ptr<const Proof>;

}  // namespace native_recurring_store

namespace native_recurring_commands {

inline constexpr const char* kBindingChanged = "Recurring provider/model changed";

// The proof against the current model and its provider binding.
Status verify(const types::StoragePaths& paths, const native_recurring_store::Proof& proof);
// While the run lives: the occurrence still holds its claim, model and binding unchanged.
Status verify_execution(const types::StoragePaths& paths, const native_recurring_store::Proof& proof);

}  // namespace native_recurring_commands
