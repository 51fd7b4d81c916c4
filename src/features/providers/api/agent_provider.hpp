#pragma once
// The model protocol: reading one directive from a chat-completions reply,
// the streaming line reader, message validation and byte budgets, the
// chat-completions transport, the provider fingerprint and session.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/poisonable.hpp"
#include "base/result.hpp"

namespace native_agent_provider {

using Json = nlohmann::json;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Sinks always receive the whole text accumulated so far.
using TextSink = std::function<void(const std::string&)>;

// NUL followed by "warming": sent through the delta sink while the model warms up.
inline const std::string kWarmingSentinel{"\0warming", 8};

// ---- Reply directive ------------------------------------------------------

inline constexpr const char* kNotJson = "Native model response was not valid JSON.";
inline constexpr const char* kNoChoices = "Native model response has no choices.";
inline constexpr const char* kNotOneChoice = "Native model must return exactly one choice.";
inline constexpr const char* kNotFinished = "Native model response did not finish normally; no tool will run.";
inline constexpr const char* kNoMessage = "Native model response has no message.";
inline constexpr const char* kProviderToolCalls = "Native agent expects one JSON directive, not provider tool calls.";
inline constexpr const char* kNoText = "Native model response has no text.";
inline constexpr const char* kGemmaUnreadable = "Native model tool call could not be read.";
inline constexpr const char* kDirectiveNotObject = "Native model directive must be an object.";
inline constexpr const char* kDirectiveMalformed = "Native model returned an unsupported or malformed directive.";

// The one directive of a reply body, or the reason the call produced none.
Result<Json> parse_completion(std::string_view body);
// The visible part of a reply: after the last thinking or channel marker, trimmed.
std::string_view after_thought(std::string_view text);
// nullopt: no Gemma call in the text; otherwise a candidate object or its error.
std::optional<Result<Json>> gemma_tool_call(std::string_view text);
std::optional<Json> fenced_directive(std::string_view text);
std::optional<Json> descriptor_call(std::string_view text);
Json usable_directive(const Json& value);
Result<Json> parse_native_directive(const Json& value);
Json invalid_directive(std::string message);
// Brace repair of a directive embedded in prose; never fails.
std::optional<Json> repaired_directive(std::string_view text);

// ---- Streaming reply reader -------------------------------------------------

class StreamLines {
public:
    // `buffer` is the whole response so far (the same growing buffer each time).
    void feed(const std::string& buffer, const TextSink& delta, const TextSink* think);
    // The body for parse_completion. Never fails.
    std::string finish(const std::string& buffer) &&;

    const std::string& content() const { return content_; }
    const std::string& reasoning() const { return reasoning_; }

private:
    enum class Finish { Plain, EventsWithoutReason, EventsWithReason };
    void event_line(std::string_view line, const TextSink& delta, const TextSink* think);
    void plain_line(std::string_view line, const TextSink& delta, const TextSink* think);

    std::string content_;
    std::string reasoning_;
    std::string last_line_;
    Finish finish_state_ = Finish::Plain;
    std::string finish_reason_;
    std::size_t consumed_ = 0;
};

// ---- Message validation and byte budgets ---------------------------------

inline constexpr std::size_t kMaxMessages = 96;
inline constexpr std::size_t kInputByteLimit = 524288;
inline constexpr std::size_t kImageUrlLimit = 262144;
inline constexpr std::size_t kLocalMessageOverhead = 64;

// Checks count, shape, roles, the one image message and the byte limits.
Status validate_messages_inner(const std::vector<Json>& messages, bool images_allowed);
// Local back ends: every content is text; content bytes plus 64 per message within `limit`.
Status validate_text_bytes(const std::vector<Json>& messages, std::size_t limit);

// Standard Base64 with canonical padding; nullopt when not canonical.
std::optional<std::string> decode_base64_strict(std::string_view s);

// ---- Chat-completions transport -------------------------------------------

inline constexpr std::size_t kRequestByteLimit = 524288;
inline constexpr std::size_t kReplyByteLimit = 524288;

inline constexpr const char* kCancelled = "Native agent request cancelled.";
inline constexpr const char* kConnectionFailed = "Native model connection failed or timed out.";
inline constexpr const char* kReplyTooLarge = "Native model response exceeds the byte limit.";
inline constexpr const char* kReadFailed = "Native model response read failed or timed out.";
inline constexpr const char* kRequestTooLarge = "Native agent serialized request exceeds the byte limit.";
inline constexpr const char* kCannotSerialize = "Cannot serialize native request.";
inline constexpr const char* kInvalidPinned = "Invalid pinned server certificate";
inline constexpr const char* kCannotCreateClient = "Cannot create native model client.";

struct CallParams {
    std::string endpoint;                    // the full URL to POST to
    std::string model;
    std::vector<Json> messages;
    std::optional<std::string> cloud_key;    // makes the call a cloud call
    std::optional<std::string> server_key;   // bearer of a loopback server
    std::optional<std::string> pinned_der;   // the only trusted root, DER
    TextSink delta_sink;                     // turns streaming on
    TextSink think_sink;                     // turns the model's thinking on
    CancelFlag cancel;
    std::optional<std::uint8_t> slot;
    bool loopback = false;                   // longer time limit, no proxy
};

// The request body exactly as sent (compact, members in name order).
Result<std::string> request_body(const CallParams& p);

// One POST, its reply read within the byte limit and turned into one
// directive. Blocking: callers run it on the blocking pool. A set cancel flag
// is noticed within 50 ms while waiting on the network and aborts the transfer.
Result<Json> complete_native_slot(const CallParams& p);
Result<Json> complete_native_transport(CallParams p);  // no slot
Result<Json> complete_native_pinned(std::string endpoint, std::string model, std::vector<Json> messages,
                                    CancelFlag cancel, std::optional<std::string> cloud_key,
                                    std::optional<std::string> server_key, std::optional<std::string> pinned_der);
Result<Json> complete_native(std::string endpoint, std::string model, std::vector<Json> messages, CancelFlag cancel,
                             std::string api_key);

// ---- Provider fingerprint ---------------------------------------------------

// The full URL of the cloud chat-completions endpoint (address override applied).
std::string openai_chat_endpoint_or_default();

// The compact identity text that the fingerprint digests.
std::string provider_identity(std::string_view model_id, const std::optional<std::string>& api_key,
                              bool experimental_gguf);
// SHA-256 of the identity, 64 lower-case hex digits.
std::string provider_fingerprint(std::string_view model_id, const std::optional<std::string>& api_key,
                                 bool experimental_gguf);

// The record of the newest measured local text call (empty at start).
base::Poisonable<std::optional<Json>>& last_gguf_call();

}  // namespace native_agent_provider
