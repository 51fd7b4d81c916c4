#pragma once
// The one measure of a conversation against a byte budget, and the check of a
// conversation context carried over from earlier exchanges.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_agent_core {

inline constexpr std::uint64_t kMessageOverhead = 64;
inline constexpr std::size_t kMaxContextMessages = 34;
inline constexpr std::uint64_t kMaxContextCharge = 65536;

inline constexpr std::string_view kInvalidMessageText = "Invalid native message text.";
inline constexpr std::string_view kChargeOverflow = "Native byte charge overflow.";
inline constexpr std::string_view kContextExchangeLimit =
    "Conversation exceeds the retained exchange limit; start a new conversation.";
inline constexpr std::string_view kContextMalformed = "Malformed conversation context";
inline constexpr std::string_view kContextAlternating =
    "Conversation context must contain alternating user/assistant text only";
inline constexpr std::string_view kContextText = "Conversation context must be text";
inline constexpr std::string_view kContextOverflow = "Conversation context overflow";
inline constexpr std::string_view kContextTextBudget =
    "Conversation exceeds the retained text budget; start a new conversation.";

// The UTF-8 length of every message's "content" plus 64 per message. The
// argument is a JSON array of chat messages (anything else is an empty list).
Result<std::uint64_t> message_byte_charge(const nlohmann::json& messages);

Status validate_conversation_context(const nlohmann::json& messages);

}  // namespace native_agent_core
