#pragma once
// Remote tasks from the paired Telegram chat: the consent that lets them run
// (held in memory only, never on disk), the verified ingress a task carries,
// its re-verification before anything acts on it, and the cancel hook that
// ties the running task to the consent so that withdrawing the consent stops
// the run. Also the two things credential changes elsewhere share with the
// connector: the credential-operation flag and the switch-off of remote tasks
// (consent withdrawn, then the background poller asked to stop).
//
// The bot token and the saved identity record are read through a credential
// source that the token store installs; without one, no token is saved.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_telegram_remote {

// One remote task's verified origin, cut from the consent that admitted it.
struct VerifiedTelegramIngress {
    std::string revision;                // the identity record's revision at consent
    std::string credential_fingerprint;  // SHA-256 (hex) of the bot token at consent
    std::string epoch;                   // the consent's id
    std::string model_id;
    std::int64_t bot_id = 0;
    std::int64_t chat_id = 0;
    std::int64_t sender_id = 0;
    std::shared_ptr<std::atomic<bool>> active;  // the consent's own flag, shared
};
using IngressRef = std::shared_ptr<const VerifiedTelegramIngress>;

}  // namespace native_telegram_remote

namespace native_telegram_pair_commands {

// Set while one credential operation runs: a Telegram token or pairing
// change, a model selection or an API-key save. Taken by one compare-and-swap
// from false (the loser fails at once, nothing waits), cleared with a release
// store by the holder on every way out.
inline std::atomic<bool> CREDENTIAL_OPERATION{false};

using native_telegram_remote::IngressRef;
using native_telegram_remote::VerifiedTelegramIngress;
using CancelHook = std::shared_ptr<std::function<void()>>;

inline constexpr const char* kConsentRequired = "Explicit remote transfer and applicable API cost consent are required";
inline constexpr const char* kNotActive = "Remote consent is not active";
inline constexpr const char* kOutsideIdentity = "Message is outside the verified private identity";
inline constexpr const char* kRevoked = "Telegram consent was revoked";
inline constexpr const char* kConsentRevoked = "Remote consent revoked";
inline constexpr const char* kOtherEpoch = "Telegram ingress belongs to a different consent epoch";
inline constexpr const char* kRemoteUnavailable = "Remote consent unavailable";
inline constexpr const char* kPollingUnavailable = "Remote polling state unavailable";
inline constexpr const char* kCredentialUnavailable = "Native Telegram credential unavailable";
inline constexpr const char* kCredentialMissing = "Native Telegram credential missing";
inline constexpr const char* kBindingChanged = "Native Telegram binding, credential or selected model changed";

// The paired identity (the parts the consent copies).
struct Identity {
    std::string revision;
    std::int64_t bot_id = 0;
    std::int64_t chat_id = 0;
    std::int64_t sender_id = 0;
};

// The one consent, when held.
struct Consent {
    std::string epoch;
    std::string revision;
    std::string model_id;
    std::string credential_fingerprint;
    std::shared_ptr<std::atomic<bool>> active;
    std::int64_t bot_id = 0;
    std::int64_t chat_id = 0;
    std::int64_t sender_id = 0;
    CancelHook cancel_hook;
};

class RemoteRegistry {
public:
    Status enable(const Identity& identity, std::string model_id, std::string credential_fingerprint,
                  bool external_transfer, bool api_cost, bool model_is_cloud);
    void disable();
    bool check(std::string_view model_id, const std::optional<std::string>& revision,
               const std::optional<std::string>& fingerprint);
    Result<IngressRef> ingress(std::int64_t bot_id, std::int64_t chat_id, std::int64_t sender_id, bool chat_private,
                               bool sender_is_bot) const;
    Status verify_ingress(const VerifiedTelegramIngress& ingress) const;
    Status attach_cancel(const VerifiedTelegramIngress& ingress, CancelHook hook);

    const std::optional<Consent>& consent() const { return consent_; }

private:
    std::optional<Consent> consent_;
};

// The consent registry; empty at start.
base::Poisonable<RemoteRegistry>& remote();

// Where the saved bot token and identity record are read. `load_token`:
// the token, none when none is saved, or an error; `restore_identity`: the
// saved identity of the bot for the token's fingerprint, or its error.
struct CredentialSource {
    std::function<Result<std::optional<std::string>>()> load_token;
    std::function<Result<Identity>(std::int64_t bot_id, const std::string& fingerprint)> restore_identity;
};
void set_credential_source(CredentialSource source);

// The one background polling task of the connector (the pairing poller or
// the remote-task poller), when one runs: whoever starts it stores how to ask
// it to stop. The handle stays until the poller's owner takes it out.
namespace task_poller {
struct Handle {
    std::function<void()> request_abort;
};
base::Poisonable<std::optional<Handle>>& TASK();
}  // namespace task_poller

// SHA-256 of the token, 64 lower-case hexadecimal characters.
std::string credential_fingerprint(std::string_view token);

// Withdraws the consent (its run is cancelled through the hook), then asks the
// task poller to stop; the two locks are never held together.
Status disable_remote();
// Ties the running task's cancel hook to the consent of its ingress.
Status attach_telegram_run(const VerifiedTelegramIngress& ingress, CancelHook hook);
// The consent, bot credential, chat binding and selected model still hold.
Status verify_telegram_ingress(const types::StoragePaths& paths, const VerifiedTelegramIngress& ingress);

}  // namespace native_telegram_pair_commands
