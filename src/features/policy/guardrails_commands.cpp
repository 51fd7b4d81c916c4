// The three commands of the guardrails settings screen. None of them takes
// the launcher's settings guard: the guardrails may change while a run is
// active and apply from the next run on.

#include "core/ipc/ipc.hpp"
#include "features/policy/guardrails.hpp"
#include "core/vault/state.hpp"
#include "core/tools/tool_names.hpp"

namespace native_guardrails {

namespace {

Result<std::filesystem::path> vault() {
    types::StoragePaths paths = TRY(support::state::storage_paths());
    return paths.root;
}

constexpr std::uint8_t kOwner = 6;  // run policy

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_guardrails_get", ipc::Form::sync, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call&) -> Result<nlohmann::json> {
        const std::filesystem::path folder = TRY(vault());
        nlohmann::json tools = nlohmann::json::array();
        for (std::string_view name : native_agent_core::kToolNames)
            if (name != "tool_schema") tools.push_back(std::string(name));
        nlohmann::json built_in = nlohmann::json::array();
        for (std::string_view rule : built_in_rules()) built_in.push_back(std::string(rule));
        return nlohmann::json{{"settings", base::json::to_value(load(folder))}, {"tools", tools}, {"builtIn", built_in}};
    }});
    commands.add({"native_guardrails_save", ipc::Form::sync, kOwner, main_page, ipc::Params::record<Guardrails>(),
                  [](ipc::Call& call) -> Result<nlohmann::json> {
                      const std::filesystem::path folder = TRY(vault());
                      Guardrails saved = TRY(save_rules(folder, call.record<Guardrails>()));
                      return base::json::to_value(saved);
                  }});
    commands.add({"native_permission_mode_save", ipc::Form::sync, kOwner, main_page,
                  ipc::Params::record<ModeRequest>(), [](ipc::Call& call) -> Result<nlohmann::json> {
                      const std::filesystem::path folder = TRY(vault());
                      Mode saved = TRY(save_mode(folder, call.record<ModeRequest>().mode));
                      return base::json::to_value(saved);
                  }});
});

}  // namespace

}  // namespace native_guardrails
