// The three commands of the guardrails settings screen. None of them takes
// the launcher's settings guard: the guardrails may change while a run is
// active and apply from the next run on.

#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "features/policy/guardrails.hpp"
#include "core/vault/state.hpp"
#include "core/tools/tool_names.hpp"

namespace native_guardrails {

namespace {

Result<std::filesystem::path> vault_for(const ipc::Call& call) {
    TRY(native_agent::verify_main(call.window()));
    types::StoragePaths paths = TRY(support::state::storage_paths());
    return paths.root;
}

}  // namespace

void register_commands() {
    ipc::register_sync("native_guardrails_get", [](ipc::Call& call) -> Result<nlohmann::json> {
        const std::filesystem::path vault = TRY(vault_for(call));
        nlohmann::json tools = nlohmann::json::array();
        for (std::string_view name : native_agent_core::kToolNames)
            if (name != "tool_schema") tools.push_back(std::string(name));
        nlohmann::json built_in = nlohmann::json::array();
        for (std::string_view rule : built_in_rules()) built_in.push_back(std::string(rule));
        return nlohmann::json{{"settings", base::json::to_value(load(vault))}, {"tools", tools}, {"builtIn", built_in}};
    });
    ipc::register_sync(
        "native_guardrails_save",
        [](ipc::Call& call) -> Result<nlohmann::json> {
            const std::filesystem::path vault = TRY(vault_for(call));
            Guardrails request = TRY(base::json::read_request<Guardrails>(call.request()));
            Guardrails saved = TRY(save_rules(vault, std::move(request)));
            return base::json::to_value(saved);
        },
        ipc::Params::typed<Guardrails>());
    ipc::register_sync(
        "native_permission_mode_save",
        [](ipc::Call& call) -> Result<nlohmann::json> {
            const std::filesystem::path vault = TRY(vault_for(call));
            ModeRequest request = TRY(base::json::read_request<ModeRequest>(call.request()));
            Mode saved = TRY(save_mode(vault, request.mode));
            return base::json::to_value(saved);
        },
        ipc::Params::typed<ModeRequest>());
}

}  // namespace native_guardrails
