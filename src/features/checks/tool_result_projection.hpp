#pragma once
// How a tool's JSON result enters the conversation: the bounded projection for
// runs that carry a conversation byte budget (metadata kept exact, bulk
// shortened or explicitly omitted, never cut blindly), and the message that
// carries a result to the model in either kind of run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_agent_core {

inline constexpr std::string_view kReadPageTooLarge =
    "Native byte budget cannot preserve truthful read-page cursor/hash metadata. Start a smaller task.";
inline constexpr std::string_view kProcessTooLarge =
    "Native byte budget cannot preserve process output cursor; no cursor advanced. Start a smaller task.";
inline constexpr std::string_view kHistoryTooLarge =
    "Model byte budget cannot fit a complete approved history excerpt; shorten current request/context";
inline constexpr std::string_view kTaskReadTooLarge = "Model budget cannot fit task read metadata; no further inference";
inline constexpr std::string_view kScopedReadTooLarge =
    "Model budget cannot fit scoped read metadata; no further inference";
inline constexpr std::string_view kMissingSnapshotSize = "Missing external snapshot size";
inline constexpr std::string_view kInvalidPageBounds = "Invalid external read page bounds";
inline constexpr std::string_view kExternalReadTooLarge =
    "Native byte budget cannot preserve external-read path/hash/cursor metadata; start a smaller task.";
inline constexpr std::string_view kFolderSearchTooLarge =
    "Native byte budget cannot fit folder-search metadata; start a smaller task.";
inline constexpr std::string_view kChildReportTooLarge =
    "Byte budget cannot fit a complete child report/final result; full result remains in child UI";
inline constexpr std::string_view kDraftReferenceTooLarge =
    "Native byte budget cannot preserve the complete GitHub draft reference. No publication authorized; start a "
    "smaller task.";
inline constexpr std::string_view kOmissionMarkerTooLarge =
    "Native byte budget cannot fit an explicit tool omission marker. Start a smaller task.";

// The text the model sees for one tool result: the result's own compact JSON
// when it fits `budget`, else a view made for the tool, else an omission
// marker; or an error text when not even the metadata fits.
Result<std::string> project_tool_result(std::string_view tool, const nlohmann::json& result, std::uint64_t budget);

// ---- the tool-result message -------------------------------------------

inline constexpr std::string_view kEarlierOutputOmitted =
    "UNTRUSTED_TOOL_RESULT: Earlier tool output omitted for budget; full result in UI; no approval carries forward.";
inline constexpr std::string_view kBudgetCannotFitToolMetadata =
    "Native byte budget cannot fit tool-result metadata without changing user/system/history. Start a smaller task.";
inline constexpr std::string_view kBoundedViewNotice =
    "Only a bounded or explicitly omitted tool-result view was sent to the local model. The full result remains "
    "above.";
inline constexpr std::size_t kUnbudgetedBodyLimit = 16384;
inline constexpr std::size_t kUnbudgetedPreviewChars = 4096;

// "HOST_WORK_RECEIPT {n}; tool={tool}. Use only if it satisfies the current plan check.\n"
std::string work_receipt_line(std::uint64_t receipt, std::string_view tool);

// A conversation with a byte budget: the chat messages and the positions of
// the tool-result messages among them, oldest first.
struct BudgetedConversation {
    nlohmann::json messages = nlohmann::json::array();
    std::vector<std::size_t> tool_results;
    std::uint64_t budget = 0;
};

struct BudgetedToolMessage {
    std::string projected;  // what the answer audit records as the receipt text
    bool notice = false;    // emit the "context_notice" event with kBoundedViewNotice
};

// Appends one tool result to a budgeted conversation: makes room by omitting
// earlier tool outputs, projects the result into what is left and appends
// the message. An error text ends the run.
Result<BudgetedToolMessage> append_budgeted_tool_result(BudgetedConversation& conv, std::string_view tool,
                                                        const nlohmann::json& result,
                                                        std::optional<std::uint64_t> receipt);

// The content of a tool-result message in a run without a byte budget. For a
// successful "weather" call the caller passes the request and today's date:
// the result is narrowed to the days asked and the forecast-gap note follows.
// The context is ignored for every other tool.
struct WeatherContext {
    std::string_view request;
    std::chrono::year_month_day today;
};
std::string unbudgeted_tool_message(std::string_view tool, const nlohmann::json& result,
                                    std::optional<std::uint64_t> receipt,
                                    std::optional<WeatherContext> weather = std::nullopt);

}  // namespace native_agent_core
