#pragma once
// Binding a main run to the desktop pet's pending draft, so that the run's
// answer becomes the pet's reply.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/run/run_record.hpp"

namespace native_pet_reply {

inline constexpr const char* kReceiptChanged = "Pet result receipt changed, expired or already used";
inline constexpr const char* kUnavailable = "Pet reply unavailable";

// Consumes the pending draft's receipt when receipt and message match and it
// has not expired, and binds the run for 600 seconds.
Status bind(std::string_view receipt, std::string_view message, const native_agent_core::RunRef& run,
            const std::optional<std::string>& api_key);

}  // namespace native_pet_reply
