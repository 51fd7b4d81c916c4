#include "features/tools/api/review_disclosures.hpp"

namespace native_agent {

namespace {

constexpr std::string_view kConditionDisclosure =
    "The exact condition is displayed on this card and was supplied by the model in this conversation. The wait "
    "result returns its SHA256, not page text or the observed URL. Existence/nonexistence metadata can still be "
    "sensitive.";
constexpr std::string_view kOpenAiRetention =
    "The OpenAI API receives this minimal result in subsequent model inference. API account retention settings "
    "apply; existing API inference charges may apply. Tavlinor's ordinary run/history retention also applies.";
constexpr std::string_view kLocalRetention =
    "This minimal result is passed to the exact selected local model, with no cloud fallback authorized. Tavlinor's "
    "ordinary run/history retention applies.";
constexpr std::string_view kFutureHistory =
    "Saved history may later be reused under the app's normal history/model selection controls; this wait does not "
    "create a separate memory-only history mode.";

}  // namespace

nlohmann::json desktop_sequence_review_summary(std::uint8_t limit) {
    nlohmann::json out = nlohmann::json::object();
    out["maximumTotalAttempts"] = limit;
    out["maximumPerType"] = limit;
    out["freshReviewEveryAction"] = true;
    out["failedAttemptIsNotRefunded"] = true;
    return out;
}

nlohmann::json browser_wait_disclosure(std::string_view model_id, bool openai) {
    nlohmann::json out = nlohmann::json::object();
    out["recipient"] = openai ? "OpenAI API" : "Selected local model";
    out["modelId"] = std::string(model_id);
    out["cloudFallbackAuthorized"] = false;
    out["resultDataSent"] = nlohmann::json::array({"conditionSha256", "matched", "timedOut", "polls", "textTruncated",
                                                   "samplingLimits", "wholePageAbsenceProven=false",
                                                   "completionVerified=false"});
    out["conditionDisclosure"] = std::string(kConditionDisclosure);
    out["retention"] = std::string(openai ? kOpenAiRetention : kLocalRetention);
    out["futureHistory"] = std::string(kFutureHistory);
    return out;
}

}  // namespace native_agent
