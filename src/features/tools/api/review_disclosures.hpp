#pragma once
// What the review cards of two kinds of action show beyond the module's own
// summary: the attempt limits of a desktop action when the user opted in to
// desktop step sequences, and who receives a browser wait's minimal result.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace native_agent {

// {"maximumTotalAttempts", "maximumPerType" (both the limit),
//  "freshReviewEveryAction": true, "failedAttemptIsNotRefunded": true}.
nlohmann::json desktop_sequence_review_summary(std::uint8_t limit);

// The recipient disclosure of a browser wait for the run's captured model:
// `openai` is the captured is-OpenAI flag, never a fresh reading of settings.
nlohmann::json browser_wait_disclosure(std::string_view model_id, bool openai);

// What a wait of the given "action" sends back and what its condition may
// reveal: "wait_selector", "wait_title", "wait_title_contains" and "wait_url"
// replace "resultDataSent" and "conditionDisclosure" of the disclosure; any
// other action leaves it as made.
void describe_wait_condition(nlohmann::json& disclosure, std::string_view action);

}  // namespace native_agent
