#include "features/clipboard/clipboard_commands.hpp"

#include <chrono>

#include "base/json_record.hpp"
#include "base/thread.hpp"
#include "core/ipc/ipc.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/providers/api/agent_provider.hpp"
#include "features/providers/api/agent_provider_infer.hpp"
#include "core/vault/state.hpp"
#include "base/text.hpp"

namespace native_clipboard_commands {

namespace {

// The request of "native_clipboard_begin".
struct Start {
    std::string question;
};
TAVLINOR_RECORD(Start, json::field("question", &Self::question));

std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }

bool local_recipient(std::string_view model) {
    const std::string_view trimmed = base::text::trim(model);
    return trimmed == "gemma4-e4b" || trimmed == "gemma4-e2b" || trimmed == "dazire-27d";
}

// Finishes the request once it is cancelled, its record is broken or its
// deadline has come; holds the session only for one check at a time.
void watch(std::weak_ptr<Session> weak) {
    for (;;) {
        base::clock().sleep_for(std::chrono::milliseconds(100));
        std::shared_ptr<Session> session = weak.lock();
        if (!session) return;
        bool done = session->cancel->load();
        if (!done) {
            auto record = session->record.lock();
            done = !record || !(base::mono_now() < (*record)->deadline);
        }
        if (done) {
            finish(session);
            return;
        }
    }
}

Result<nlohmann::json> begin(ipc::Call& call) {
    const types::StoragePaths paths = TRY(support::state::storage_paths());
    const std::string& question = call.record<Start>().question;

    std::shared_ptr<Session> session;
    nlohmann::json review;
    {
        auto held = TRY(slot::S().lock_or(kUnavailable));
        if (held.get()) return fail(kBusy);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto lease = TRY(shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun, cancel));
        auto first = TRY(binding(paths, kIngress));
        auto record = TRY(native_clipboard_import::Import::create(question, std::move(first)));
        auto second = TRY(binding(paths, record.run_id));
        TRY(record.verify(record.run_id, second, *cancel));
        review = record.review(recipient(second));
        const std::string run_id = record.run_id;
        session = std::make_shared<Session>(run_id, cancel, std::move(record), std::move(lease));
        held.get() = session;
    }
    auto watchdog = base::spawn_thread({.name = "tav-clip-watch"}, [weak = std::weak_ptr<Session>(session)] { watch(weak); });
    if (!watchdog) {
        // Without a watchdog nothing would end the request at its deadline:
        // take it back rather than hold the execution admission open-ended.
        finish(session);
        return base::fail(watchdog.error());
    }
    watchdog->detach();
    return review;
}

Result<nlohmann::json> cancel(ipc::Call& call) {
    auto session = TRY(get(call.text()));
    finish(session);
    return nullptr;
}

}  // namespace

namespace slot {
base::Poisonable<std::shared_ptr<Session>>& S() {
    static base::Poisonable<std::shared_ptr<Session>> s;
    return s;
}
}  // namespace slot

Result<native_clipboard_import::Binding> binding(const types::StoragePaths& paths, std::string_view ingress) {
    const auto state = TRY(providers::catalog::build_model_state(paths));
    const std::string& model = state.active_model_id;
    const bool openai = providers::catalog::is_openai_model_id(model);
    if (!openai && !local_recipient(model)) return fail(kUnsupportedRecipient);
    if (ingress.empty()) return fail(kIngressRequired);
    auto actor = TRY(native_global_policy::NativeMainActor::after_verified_main_window(ingress));
    const std::string root = paths.root.string();
    const std::optional<std::string> host_model = openai ? std::optional<std::string>(model) : std::nullopt;
    TRY(native_global_policy::NativeRunPolicy::load_for_direct_main(
        root, ingress, host_model, actor, native_global_policy::DirectPolicyIngress{std::string(ingress)}));
    std::optional<std::string> key;
    if (openai) {
        key = TRY(support::state::resolve_api_key(paths));
        if (!key) return fail(kApiKeyRequired);
    }
    native_clipboard_import::Binding out;
    out.model_id = model;
    out.provider_fingerprint = native_agent_provider::bound_provider_fingerprint(model, key);
    out.review_fingerprint = TRY(native_global_policy::review_fingerprint(root));
    return out;
}

std::string recipient(const native_clipboard_import::Binding& binding) {
    if (providers::catalog::is_openai_model_id(binding.model_id))
        return "OpenAI API (" + native_agent_provider::openai_chat_endpoint_or_default() + "), model " +
               binding.model_id + ". API retention and usage charges apply.";
    return "Selected local model " + binding.model_id + " only; no cloud fallback.";
}

Result<std::shared_ptr<Session>> get(std::string_view run_id) {
    auto held = TRY(slot::S().lock_or(kUnavailable));
    const auto& current = held.get();
    if (!current || current->run_id != run_id) return fail(kNoRequest);
    return current;
}

void finish(const std::shared_ptr<Session>& session) {
    session->cancel->store(true);
    if (auto record = session->record.lock()) {
        (*record)->phase = native_clipboard_import::Phase::finished;
        (*record)->text.reset();
        (*record)->question.clear();
        (*record)->nonce.clear();
    }
    if (auto held = slot::S().lock(); held && held->get() == session) held->get().reset();
}

namespace {

constexpr std::uint8_t kOwner = 25;  // clipboard

const ipc::Registration registered([](ipc::Registry& commands) {
    commands.add({"native_clipboard_begin", ipc::Form::sync, kOwner, ipc::Caller::main_page(),
                  ipc::Params::record<Start>(), begin});
    commands.add({"native_clipboard_cancel", ipc::Form::sync, kOwner, ipc::Caller::main_page(),
                  ipc::Params::run_id(), cancel});
});

}  // namespace

}  // namespace native_clipboard_commands
