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

constexpr std::string_view kSelectorCondition =
    "Selector/current URL and exact positive-rectangle condition are shown locally. Existence/rectangle metadata and "
    "hash can be sensitive. No text/HTML/field values returned; no click or later action authorized.";
constexpr std::string_view kTitleCondition =
    "The model supplied title condition, explicit equals/contains mode, and current URL are shown locally. Actual "
    "tab title is never returned; only condition-match metadata and condition hash go to this exact recipient. "
    "Hashes/matches may reveal sensitive document/account state. This authorizes metadata observation only, not "
    "navigation, body read or subsequent effects.";
constexpr std::string_view kUrlCondition =
    "Both exact URLs were supplied by the model and are shown locally on this card. URLs may contain sensitive "
    "path/query/fragment data. Only the expected URL hash and minimal observation status return to this exact model, "
    "not either full URL or page text. Hashes and matching metadata can still reveal sensitive information. Approval "
    "authorizes metadata observation/transmission only, never navigation or redirects.";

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

void describe_wait_condition(nlohmann::json& disclosure, std::string_view action) {
    using nlohmann::json;
    if (action == "wait_selector") {
        disclosure["resultDataSent"] = json::array({"conditionSha256", "matched", "timedOut", "polls",
                                                    "visibilityProven=false", "clickabilityProven=false",
                                                    "completionVerified=false"});
        disclosure["conditionDisclosure"] = std::string(kSelectorCondition);
    } else if (action == "wait_title" || action == "wait_title_contains") {
        disclosure["resultDataSent"] = json::array({"conditionSha256", "matched", "timedOut", "polls",
                                                    "continuousTitleMatchProven=false", "completionVerified=false"});
        disclosure["conditionDisclosure"] = std::string(kTitleCondition);
    } else if (action == "wait_url") {
        disclosure["resultDataSent"] = json::array({"conditionSha256", "matched", "timedOut", "polls",
                                                    "transientRedirectsExcluded=false", "completionVerified=false"});
        disclosure["conditionDisclosure"] = std::string(kUrlCondition);
    }
}

}  // namespace native_agent
