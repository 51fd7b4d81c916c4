#pragma once
// The user's consent to use conversation history as a memory source, and the
// pending privacy review that asks for it. Revoking withdraws both and cancels
// every live run that holds a pin of the consent. (The history subsystem
// completes the review and the search around this state.)

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/run/run_record.hpp"

namespace native_history_memory {

inline constexpr std::string_view kReviewUnavailable = "Privacy review unavailable";
inline constexpr std::string_view kStateUnavailable = "History privacy state unavailable";

// Records a granted consent pinned by the given runs.
Status grant(std::vector<std::weak_ptr<native_agent_core::NativeRun>> pins);
bool granted();
// Stores a pending privacy review (its summary).
Status set_review(nlohmann::json review);
bool review_pending();

Status revoke();

}  // namespace native_history_memory
