// The review-card additions of desktop sequences and browser waits.

#include <gtest/gtest.h>

#include "features/tools/api/review_disclosures.hpp"

using nlohmann::json;

TEST(ReviewDisclosures, DesktopSequenceShowsTheLimitTwiceAndTheReviewRules) {
    EXPECT_EQ(native_agent::desktop_sequence_review_summary(3),
              (json{{"maximumTotalAttempts", 3},
                    {"maximumPerType", 3},
                    {"freshReviewEveryAction", true},
                    {"failedAttemptIsNotRefunded", true}}));
}

TEST(ReviewDisclosures, BrowserWaitNamesTheRecipientOfTheCapturedModel) {
    const json local = native_agent::browser_wait_disclosure("gemma4-e4b", false);
    EXPECT_EQ(local["recipient"], "Selected local model");
    EXPECT_EQ(local["modelId"], "gemma4-e4b");
    EXPECT_EQ(local["cloudFallbackAuthorized"], false);
    EXPECT_EQ(local["retention"],
              "This minimal result is passed to the exact selected local model, with no cloud fallback authorized. "
              "Tavlinor's ordinary run/history retention applies.");
    EXPECT_EQ(local["resultDataSent"],
              (json{"conditionSha256", "matched", "timedOut", "polls", "textTruncated", "samplingLimits",
                    "wholePageAbsenceProven=false", "completionVerified=false"}));
    EXPECT_EQ(local["conditionDisclosure"],
              "The exact condition is displayed on this card and was supplied by the model in this conversation. The "
              "wait result returns its SHA256, not page text or the observed URL. Existence/nonexistence metadata can "
              "still be sensitive.");
    EXPECT_EQ(local["futureHistory"],
              "Saved history may later be reused under the app's normal history/model selection controls; this wait "
              "does not create a separate memory-only history mode.");

    const json cloud = native_agent::browser_wait_disclosure("gpt-5.4-mini", true);
    EXPECT_EQ(cloud["recipient"], "OpenAI API");
    EXPECT_EQ(cloud["retention"],
              "The OpenAI API receives this minimal result in subsequent model inference. API account retention "
              "settings apply; existing API inference charges may apply. Tavlinor's ordinary run/history retention "
              "also applies.");
    EXPECT_EQ(cloud.size(), 7u);
}

TEST(ReviewDisclosures, EachWaitConditionSaysWhatItSendsBack) {
    struct Case {
        const char* action;
        json sent;
        const char* condition;
    };
    const char* title =
        "The model supplied title condition, explicit equals/contains mode, and current URL are shown locally. Actual "
        "tab title is never returned; only condition-match metadata and condition hash go to this exact recipient. "
        "Hashes/matches may reveal sensitive document/account state. This authorizes metadata observation only, not "
        "navigation, body read or subsequent effects.";
    const json title_sent{"conditionSha256", "matched", "timedOut", "polls", "continuousTitleMatchProven=false",
                          "completionVerified=false"};
    for (const auto& c :
         {Case{"wait_selector",
               json{"conditionSha256", "matched", "timedOut", "polls", "visibilityProven=false",
                    "clickabilityProven=false", "completionVerified=false"},
               "Selector/current URL and exact positive-rectangle condition are shown locally. Existence/rectangle "
               "metadata and hash can be sensitive. No text/HTML/field values returned; no click or later action "
               "authorized."},
          Case{"wait_title", title_sent, title}, Case{"wait_title_contains", title_sent, title},
          Case{"wait_url",
               json{"conditionSha256", "matched", "timedOut", "polls", "transientRedirectsExcluded=false",
                    "completionVerified=false"},
               "Both exact URLs were supplied by the model and are shown locally on this card. URLs may contain "
               "sensitive path/query/fragment data. Only the expected URL hash and minimal observation status return "
               "to this exact model, not either full URL or page text. Hashes and matching metadata can still reveal "
               "sensitive information. Approval authorizes metadata observation/transmission only, never navigation "
               "or redirects."}}) {
        json disclosure = native_agent::browser_wait_disclosure("gpt-5", true);
        native_agent::describe_wait_condition(disclosure, c.action);
        EXPECT_EQ(disclosure["resultDataSent"], c.sent) << c.action;
        EXPECT_EQ(disclosure["conditionDisclosure"], c.condition) << c.action;
        EXPECT_EQ(disclosure["recipient"], "OpenAI API");
    }
    // A text wait keeps the disclosure as made.
    json text = native_agent::browser_wait_disclosure("gpt-5", true);
    native_agent::describe_wait_condition(text, "wait_text");
    EXPECT_EQ(text, native_agent::browser_wait_disclosure("gpt-5", true));
}
