#pragma once
// A request from a paired chat channel that becomes an agent run: where it
// came from (platform, paired user, conversation, model selected at intake),
// checked again before the run is created, before its tools act and before
// its answer is sent. Also the channel account store's reader, which the
// check consults.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_chat_channels {

inline constexpr const char* kStoreFile = "native-chat-channels-v1.json";
inline constexpr const char* kDisconnected = "The channel was disconnected";
inline constexpr const char* kPairingChanged = "The channel pairing or the selected model changed";

// The account of one platform kind; an empty text is an unset field.
struct Saved {
    std::string token, appToken, botId, botName, userId, userName, conversation, locale, extra, hook, hookKey,
        serviceUrl;
};

// The store, kind to account. A missing or unreadable file, a syntax error, a
// missing "token"/"botId"/"botName" or a value that is not a string reads as
// an empty store; unknown keys are ignored. Never fails.
std::map<std::string, Saved> load(const std::filesystem::path& root);

// The origin of one channel task; never changes once made.
struct Ingress {
    std::string kind;          // "discord", "slack", "twitch", "line", "teams", "googlechat"
    std::string user;          // the paired user's id at request time
    std::string conversation;  // the account's conversation at request time
    std::string model;         // the selected model id at request time

    // {"channel", "user", "conversation", "modelId", "warning"}.
    nlohmann::json label() const;
    // The kind still has an account paired with this user and conversation,
    // and the selected model is still this one.
    Status verify(const types::StoragePaths& paths) const;
};
using IngressRef = std::shared_ptr<const Ingress>;

}  // namespace native_chat_channels
