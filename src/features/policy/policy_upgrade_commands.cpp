#include "features/policy/policy_upgrade_commands.hpp"

#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"

namespace native_policy_upgrade_commands {

namespace {

using nlohmann::json;

// A body that ends without a result (it threw) still answers with the
// feature's own text rather than the generic failure.
template <class F>
Result<json> or_stopped(std::string_view stopped, F&& body) {
    try {
        return body();
    } catch (...) {
        return base::fail(std::string(stopped));
    }
}

Result<json> prepare(ipc::Call&) {
    const std::string vault = TRY(support::state::storage_paths()).root.string();
    return or_stopped(kPrepareStopped, [&]() -> Result<json> {
        const std::string nonce = TRY(pending::P.prepare_admitted([&]() -> Result<native_policy_upgrade::Prepared> {
            auto settings = TRY(native_agent::begin_settings());
            return native_policy_upgrade::Prepared::create(vault);
        }));
        json summary = TRY(pending::P.inspect(nonce));
        return json{{"nonce", nonce}, {"summary", std::move(summary)}};
    });
}

Result<json> confirm(ipc::Call& call) {
    TRY(support::state::storage_paths());
    const std::string nonce = call.request()["nonce"].get<std::string>();
    return or_stopped(kConfirmUncertain, [&]() -> Result<json> {
        auto claim = TRY(pending::P.claim_admitted(nonce));
        native_browser_ui_approval::Done done{pending::P, nonce};
        // Declared after `done`, so the settings guard (busy flag and execution
        // lease) is released before the slot is finished.
        auto settings = native_agent::begin_settings();
        if (!settings) return base::fail(settings.error());
        return std::move(claim.value).execute(claim.cancel);
    });
}

Result<json> cancel(ipc::Call& call) {
    TRY(support::state::storage_paths());
    const std::string_view state = TRY(pending::P.cancel(call.request()["nonce"].get<std::string>()));
    return json{{"state", std::string(state)}};
}

constexpr std::uint8_t kOwner = 6;  // run policy

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_policy_upgrade_prepare", ipc::Form::async, kOwner, main_page, ipc::Params::app_window(),
                  prepare});
    commands.add({"native_policy_upgrade_confirm", ipc::Form::async, kOwner, main_page,
                  ipc::Params::record<ipc::requests::Nonce>(), confirm});
    commands.add({"native_policy_upgrade_cancel", ipc::Form::sync, kOwner, main_page,
                  ipc::Params::record<ipc::requests::Nonce>(), cancel});
});

}  // namespace

}  // namespace native_policy_upgrade_commands
