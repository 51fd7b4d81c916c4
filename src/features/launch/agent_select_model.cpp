#include "features/launch/api/agent_select_model.hpp"

#include <atomic>

#include "core/ipc/ipc.hpp"
#include "features/launch/agent_requests.hpp"
#include "core/run/run_slot.hpp"
#include "features/providers/api/agent_settings.hpp"
#include "core/quit/shutdown.hpp"
#include "core/vault/state.hpp"
#include "core/tools/execution_admission.hpp"
#include "features/telegram/api/remote.hpp"

namespace native_agent_select_model {

using native_telegram_pair_commands::CREDENTIAL_OPERATION;

Result<CredentialFlag> CredentialFlag::take() {
    bool expected = false;
    if (!CREDENTIAL_OPERATION.compare_exchange_strong(expected, true)) return base::fail(kCredentialBusy);
    return CredentialFlag();
}

CredentialFlag::~CredentialFlag() {
    if (held_) CREDENTIAL_OPERATION.store(false, std::memory_order_release);
}

Result<nlohmann::json> select_model(const nlohmann::json& request) {
    // The settings guard: the execution lease for settings changes, refused
    // while a run, another settings change or a quit holds the application.
    auto settings = TRY(native_agent::begin_settings());
    auto credential = TRY(CredentialFlag::take());
    // A remote task was admitted for the model and key in force; it must not
    // outlive a change of either, so remote tasks stay off until re-enabled.
    TRY(native_telegram_pair_commands::disable_remote());
    auto paths = TRY(support::state::storage_paths());
    const auto& id = request.at("modelId");
    return native_agent_settings::native_provider_select(paths, id.get<std::string>());
}

namespace {

const ipc::Registration registered([](ipc::Registry& commands) {
    commands.add({"native_agent_select_model", ipc::Form::sync, /*run launch*/ 12, ipc::Caller::main_page(),
                  ipc::Params::record<native_agent::SelectModel>(),
                  [](ipc::Call& call) -> Result<nlohmann::json> { return select_model(call.request()); }});
});

}  // namespace

}  // namespace native_agent_select_model
