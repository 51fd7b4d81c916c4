#pragma once
// The JSON shapes with which the window starts runs and is answered: the chat
// start request with its per-run consents, the worker start request and the
// start response; and the two checks the guarded start derives from a request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "core/run/run_record.hpp"

namespace native_agent {

using Json = nlohmann::json;

inline constexpr const char* kLimitNeedsSequence = "Action limit requires explicit sequence consent";
inline constexpr const char* kLimitRange = "Action limit must be1..8";
inline constexpr const char* kImageSetMismatch = "data did not match any variant of untagged enum ImageRequestSet";

// One document attached as text.
struct TextAttachmentRecord {
    std::string name;
    std::string text;
};
TAVLINOR_RECORD(TextAttachmentRecord, json::field("name", &Self::name), json::field("text", &Self::text));

// The user images: one image request object or an array of them, kept as
// given after its shape was checked.
struct ImageRequestSet {
    Json value;
};

struct NativeStartRequest {
    std::string message;
    bool clipboardImportRequested = false;
    std::vector<Json> routineReadFiles;
    std::vector<std::string> taskFileNames;
    std::optional<std::string> previousRunId;
    std::vector<TextAttachmentRecord> attachments;
    std::optional<ImageRequestSet> image;
    bool desktopPressConsent = false;
    bool desktopSequenceConsent = false;
    std::optional<std::uint8_t> desktopActionLimit;
    bool semanticActionConsent = false;
    bool typedKeyConsent = false;
    bool observationModelConsent = false;
    bool desktopScrollConsent = false;
    bool desktopClickConsent = false;
    bool visualProposalConsent = false;
    bool visualDoubleConsent = false;
    bool visualRightConsent = false;
    bool visualDragConsent = false;
    bool desktopTextConsent = false;
    bool clipboardWriteConsent = false;
    bool windowFocusConsent = false;
    bool selectedTextCopyConsent = false;
    bool desktopTextInsertionConsent = false;
    bool captureConsent = false;
    std::optional<std::string> expectedModel;
    std::optional<std::string> petReplyReceipt;
    std::optional<std::string> agentId;
    // Never read from JSON: only the team-agent and lane starts set them.
    std::optional<native_agent_core::Lane> lane;
    bool delegated = false;

    // No attachment, image, scope, receipt, limit, lane or consent.
    bool ordinary_text() const;
    // The accepted desktop action limit (3 when absent), 1..8.
    Result<std::uint8_t> validated_desktop_limit() const;
};
TAVLINOR_RECORD(NativeStartRequest,
    json::field("message", &Self::message),
    json::field("clipboardImportRequested", &Self::clipboardImportRequested, json::kDefault),
    json::field("routineReadFiles", &Self::routineReadFiles, json::kDefault),
    json::field("taskFileNames", &Self::taskFileNames, json::kDefault),
    json::field("previousRunId", &Self::previousRunId, json::kDefault),
    json::field("attachments", &Self::attachments, json::kDefault),
    json::field("image", &Self::image, json::kDefault),
    json::field("desktopPressConsent", &Self::desktopPressConsent, json::kDefault),
    json::field("desktopSequenceConsent", &Self::desktopSequenceConsent, json::kDefault),
    json::field("desktopActionLimit", &Self::desktopActionLimit, json::kDefault),
    json::field("semanticActionConsent", &Self::semanticActionConsent, json::kDefault),
    json::field("typedKeyConsent", &Self::typedKeyConsent, json::kDefault),
    json::field("observationModelConsent", &Self::observationModelConsent, json::kDefault),
    json::field("desktopScrollConsent", &Self::desktopScrollConsent, json::kDefault),
    json::field("desktopClickConsent", &Self::desktopClickConsent, json::kDefault),
    json::field("visualProposalConsent", &Self::visualProposalConsent, json::kDefault),
    json::field("visualDoubleConsent", &Self::visualDoubleConsent, json::kDefault),
    json::field("visualRightConsent", &Self::visualRightConsent, json::kDefault),
    json::field("visualDragConsent", &Self::visualDragConsent, json::kDefault),
    json::field("desktopTextConsent", &Self::desktopTextConsent, json::kDefault),
    json::field("clipboardWriteConsent", &Self::clipboardWriteConsent, json::kDefault),
    json::field("windowFocusConsent", &Self::windowFocusConsent, json::kDefault),
    json::field("selectedTextCopyConsent", &Self::selectedTextCopyConsent, json::kDefault),
    json::field("desktopTextInsertionConsent", &Self::desktopTextInsertionConsent, json::kDefault),
    json::field("captureConsent", &Self::captureConsent, json::kDefault),
    json::field("expectedModel", &Self::expectedModel, json::kDefault),
    json::field("petReplyReceipt", &Self::petReplyReceipt, json::kDefault),
    json::field("agentId", &Self::agentId, json::kDefault));

struct NativeWorkerStartRequest {
    std::string task;
    std::optional<std::string> expectedModel;
};
TAVLINOR_RECORD(NativeWorkerStartRequest, json::field("task", &Self::task),
                json::field("expectedModel", &Self::expectedModel, json::kDefault));

struct NativeStartResponse {
    std::string runId;
    std::string workspace;
};
TAVLINOR_RECORD(NativeStartResponse, json::field("runId", &Self::runId), json::field("workspace", &Self::workspace));

// Strict readers (unknown keys refused): the record or the reader's text.
Result<NativeStartRequest> read_start_request(const Json& value);
Result<NativeWorkerStartRequest> read_worker_start_request(const Json& value);

}  // namespace native_agent

namespace base::json {
template <>
struct Codec<native_agent::ImageRequestSet> {
    static std::string expected() { return "untagged enum ImageRequestSet"; }
    static Status read(Reader& reader, native_agent::ImageRequestSet& out);
    static void write(Writer& writer, const native_agent::ImageRequestSet& value) { writer.value(value.value); }
};
}  // namespace base::json
