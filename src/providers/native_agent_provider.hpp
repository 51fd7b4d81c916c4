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

}  // namespace native_agent_provider
