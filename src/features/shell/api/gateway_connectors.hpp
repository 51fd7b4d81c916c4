#pragma once
// Connector records of the gateway runtime file: the GitHub connection state
// (whether, as whom and what is known of the token; never the token itself)
// and the Telegram record, which the file only carries.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.hpp"

namespace types {

struct GitHubTokenMetadata {
    std::string scope;
    std::string token_type;
    std::string acquired_at;
    std::optional<std::string> verified_at;
    std::optional<std::string> expires_at;

    bool operator==(const GitHubTokenMetadata&) const = default;
};
TAVLINOR_RECORD_WITH(GitHubTokenMetadata, (json::RecordOptions{.all_default = true}),
    json::field("scope", &Self::scope),
    json::field("tokenType", &Self::token_type),
    json::field("acquiredAt", &Self::acquired_at),
    json::field("verifiedAt", &Self::verified_at),
    json::field("expiresAt", &Self::expires_at));

// A default-constructed record is the default GitHub record: disabled,
// "disconnected", no login, error or token facts, "updatedAt" empty.
struct GitHubConnectorState {
    bool enabled = false;
    std::optional<std::string> login;
    std::string status = "disconnected";
    std::optional<std::string> last_error;
    std::optional<GitHubTokenMetadata> token_metadata;
    std::string updated_at;

    bool operator==(const GitHubConnectorState&) const = default;
};
TAVLINOR_RECORD(GitHubConnectorState,
    json::field("enabled", &Self::enabled),
    json::field("login", &Self::login, json::kDefault),
    json::field("status", &Self::status),
    json::field("lastError", &Self::last_error, json::kDefault),
    json::field("tokenMetadata", &Self::token_metadata, json::kDefault),
    json::field("updatedAt", &Self::updated_at));

// A default-constructed record is the default Telegram record: disabled, every
// optional null, "status" and "updatedAt" empty.
struct TelegramConnectorState {
    bool enabled = false;
    std::optional<std::string> username;
    std::optional<std::string> chat_id;
    std::string status;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_update_id;
    std::string updated_at;

    bool operator==(const TelegramConnectorState&) const = default;
};
TAVLINOR_RECORD(TelegramConnectorState,
    json::field("enabled", &Self::enabled),
    json::field("username", &Self::username, json::kDefault),
    json::field("chatId", &Self::chat_id, json::kDefault),
    json::field("status", &Self::status),
    json::field("lastError", &Self::last_error, json::kDefault),
    json::field("lastUpdateId", &Self::last_update_id, json::kDefault),
    json::field("updatedAt", &Self::updated_at));

}  // namespace types
