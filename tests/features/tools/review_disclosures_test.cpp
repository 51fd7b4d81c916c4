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
