#include "features/schedules_once/api/proof.hpp"

#include "core/vault/state.hpp"
#include "features/providers/api/agent_provider.hpp"
#include "features/providers/api/agent_settings.hpp"
#include "features/providers/api/catalog.hpp"

namespace native_once_schedule_commands {

Result<std::string> model(const types::StoragePaths& paths) {
    auto status = TRY(native_agent_settings::native_provider_status(paths));
    auto active = status.find("activeModelId");
    auto models = status.find("models");
    if (active == status.end() || !active->is_string() || models == status.end() || !models->is_array())
        return base::fail(kSelectedModelUnavailable);
    const std::string id = active->get<std::string>();
    for (const auto& m : *models) {
        auto mid = m.find("id");
        if (!m.is_object() || mid == m.end() || !mid->is_string() || *mid != id) continue;
        const auto provider = m.value("provider", nlohmann::json());
        if (m.value("selectable", nlohmann::json()) != true || m.value("configured", nlohmann::json()) != true ||
            (provider != "openai" && provider != "local"))
            return base::fail(kModelNotReady);
        return id;
    }
    return base::fail(kSelectedModelUnavailable);
}

Result<std::string> binding(const types::StoragePaths& paths, std::string_view model_id) {
    std::optional<std::string> key;
    if (providers::catalog::is_openai_model_id(model_id)) {
        key = TRY(support::state::resolve_api_key(paths));
        if (!key) return base::fail(kCredentialUnavailable);
    }
    return native_agent_provider::provider_fingerprint(model_id, key, false);
}

Status verify(const types::StoragePaths& paths, const native_once_schedule::Proof& proof) {
    const std::string current = TRY(model(paths));
    const std::string bound = TRY(binding(paths, current));
    if (current != proof.model_id || bound != proof.provider_binding) return base::fail(kBindingChanged);
    if (proof.claim_check) TRY(proof.claim_check(paths));
    return base::ok();
}

Status verify_execution(const types::StoragePaths& paths, const native_once_schedule::Proof& proof) {
    return verify(paths, proof);
}

}  // namespace native_once_schedule_commands
