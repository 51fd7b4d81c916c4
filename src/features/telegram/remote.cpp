#include "features/telegram/api/remote.hpp"

#include <mutex>

#include "base/uuid.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_telegram_pair_commands {

Status RemoteRegistry::enable(const Identity& identity, std::string model_id, std::string credential_fingerprint,
                              bool external_transfer, bool api_cost, bool model_is_cloud) {
    if (model_id.empty() || model_id.size() > 128 || !external_transfer || (!api_cost && model_is_cloud))
        return base::fail(kConsentRequired);
    disable();
    Consent c;
    c.epoch = base::uuid_v4();
    c.revision = identity.revision;
    c.model_id = std::move(model_id);
    c.credential_fingerprint = std::move(credential_fingerprint);
    c.active = std::make_shared<std::atomic<bool>>(true);
    c.bot_id = identity.bot_id;
    c.chat_id = identity.chat_id;
    c.sender_id = identity.sender_id;
    consent_ = std::move(c);
    return base::ok();
}

void RemoteRegistry::disable() {
    if (!consent_) return;
    Consent taken = std::move(*consent_);
    consent_.reset();
    taken.active->store(false);
    if (taken.cancel_hook && *taken.cancel_hook) (*taken.cancel_hook)();
}

bool RemoteRegistry::check(std::string_view model_id, const std::optional<std::string>& revision,
                           const std::optional<std::string>& fingerprint) {
    const bool holds = consent_ && consent_->active->load() && consent_->model_id == model_id &&
                       (!revision || *revision == consent_->revision) &&
                       (!fingerprint || *fingerprint == consent_->credential_fingerprint);
    if (!holds) disable();
    return holds;
}

Result<IngressRef> RemoteRegistry::ingress(std::int64_t bot_id, std::int64_t chat_id, std::int64_t sender_id,
                                           bool chat_private, bool sender_is_bot) const {
    if (!consent_ || !consent_->active->load()) return base::fail(kNotActive);
    const Consent& c = *consent_;
    if (chat_id != sender_id || sender_is_bot || !chat_private || bot_id != c.bot_id || chat_id != c.chat_id ||
        sender_id != c.sender_id)
        return base::fail(kOutsideIdentity);
    auto out = std::make_shared<VerifiedTelegramIngress>();
    out->revision = c.revision;
    out->credential_fingerprint = c.credential_fingerprint;
    out->epoch = c.epoch;
    out->model_id = c.model_id;
    out->bot_id = bot_id;
    out->chat_id = chat_id;
    out->sender_id = sender_id;
    out->active = c.active;
    return IngressRef(std::move(out));
}

Status RemoteRegistry::verify_ingress(const VerifiedTelegramIngress& ingress) const {
    if (!ingress.active || !ingress.active->load()) return base::fail(kRevoked);
    if (!consent_) return base::fail(kConsentRevoked);
    const Consent& c = *consent_;
    if (ingress.epoch != c.epoch || ingress.model_id != c.model_id || ingress.bot_id != c.bot_id ||
        ingress.chat_id != c.chat_id || ingress.sender_id != c.sender_id)
        return base::fail(kOtherEpoch);
    return base::ok();
}

Status RemoteRegistry::attach_cancel(const VerifiedTelegramIngress& ingress, CancelHook hook) {
    TRY(verify_ingress(ingress));
    consent_->cancel_hook = std::move(hook);
    return base::ok();
}

namespace task_poller {
base::Poisonable<std::optional<Handle>>& TASK() {
    static base::Poisonable<std::optional<Handle>> cell;
    return cell;
}
}  // namespace task_poller

base::Poisonable<RemoteRegistry>& remote() {
    static base::Poisonable<RemoteRegistry> cell;
    return cell;
}

namespace {

std::mutex source_mu;
CredentialSource& source() {
    static CredentialSource s;
    return s;
}

}  // namespace

void set_credential_source(CredentialSource s) {
    std::lock_guard lock(source_mu);
    source() = std::move(s);
}

std::string credential_fingerprint(std::string_view token) { return file_text::sha256_hex(token); }

Status disable_remote() {
    {
        auto guard = remote().lock();
        if (!guard) return base::fail(kRemoteUnavailable);
        guard->get().disable();
    }
    auto task = task_poller::TASK().lock();
    if (!task) return base::fail(kPollingUnavailable);
    if (const auto& handle = task->get(); handle && handle->request_abort) handle->request_abort();
    return base::ok();
}

Status attach_telegram_run(const VerifiedTelegramIngress& ingress, CancelHook hook) {
    auto guard = remote().lock();
    if (!guard) return base::fail(kRemoteUnavailable);
    return guard->get().attach_cancel(ingress, std::move(hook));
}

Status verify_telegram_ingress(const types::StoragePaths& paths, const VerifiedTelegramIngress& ingress) {
    if (!ingress.active || !ingress.active->load()) return base::fail(kRevoked);
    CredentialSource s;
    {
        std::lock_guard lock(source_mu);
        s = source();
    }
    // The token and the identity file are read before the consent lock is taken.
    std::optional<std::string> token;
    if (s.load_token) {
        auto loaded = s.load_token();
        if (!loaded) return base::fail(kCredentialUnavailable);
        token = std::move(*loaded);
    }
    if (!token) return base::fail(kCredentialMissing);
    const std::string fingerprint = credential_fingerprint(*token);
    if (!s.restore_identity) return base::fail(kCredentialUnavailable);
    Identity identity = TRY(s.restore_identity(ingress.bot_id, fingerprint));
    auto state = TRY(providers::catalog::build_model_state(paths));
    auto guard = remote().lock();
    if (!guard) return base::fail(kRemoteUnavailable);
    RemoteRegistry& registry = guard->get();
    if (registry.check(state.active_model_id, identity.revision, fingerprint) &&
        ingress.model_id == state.active_model_id && ingress.revision == identity.revision &&
        ingress.credential_fingerprint == fingerprint)
        return registry.verify_ingress(ingress);
    return base::fail(kBindingChanged);
}

}  // namespace native_telegram_pair_commands
