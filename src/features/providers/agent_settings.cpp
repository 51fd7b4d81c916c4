#include "features/providers/api/agent_settings.hpp"

#include "features/local_runtime/api/local_model.hpp"
#include "features/local_runtime/api/sorbel.hpp"
#include "features/providers/api/catalog.hpp"
#include "core/vault/state.hpp"
#include "core/tools/execution_admission.hpp"
#include "base/text.hpp"

namespace native_windows_vulkan {

Result<nlohmann::json> status() {
    nlohmann::json s = nlohmann::json::object();
    s["supported"] = false;
    s["selected"] = false;
    s["detail"] =
        "Optional Windows x64 Vulkan backend. Explicit selection only; pinned runtime download required. "
        "Driver/device compatibility and available GPU memory are checked before model launch. Unsupported/"
        "insufficient GPU fails with no automatic CPU/API fallback; uncheck to return to existing CPU files. Actual "
        "performance is unverified.";
    return s;
}

}  // namespace native_windows_vulkan

namespace native_agent_settings {

Result<nlohmann::json> native_provider_status(const types::StoragePaths& paths) {
    auto state = TRY(providers::catalog::build_model_state(paths));
    bool npu = TRY(native_sorbel::backend::selected());
    auto key = TRY(support::state::resolve_api_key(paths));
    auto standard = TRY(native_mac_gguf::status_for_model(paths, "gemma4-e4b"));
    auto coder = TRY(native_mac_gguf::status_for_model(paths, "dazire-27d"));
    auto gate = TRY(shared_execution_admission::snapshot());

    const std::string& active = state.active_model_id;
    bool npu_flag = npu && providers::catalog::is_local_model_id(active);
    bool retired = active == "gemma4-12b";

    nlohmann::json png = nlohmann::json::object();
    png["implemented"] = false;
    png["readinessCheckedAtStart"] = true;
    png["minimumMemoryGiB"] = 16;
    png["backendPolicy"] = "MLX/CPU: original installed-memory threshold";
    png["contextTokens"] = 8192;
    png["textByteLimit"] = 8192;
    png["maximumOutputTokens"] = 2048;
    png["maxImages"] = 2;
    png["maximumImageTokens"] = 140;
    png["minimumAvailableMemoryMiB"] = retired ? 16384 : 8192;
    png["gpuMinimumInstalledMemoryGiB"] = retired ? 16 : 8;
    png["realInferenceVerified"] = false;
    png["requiresExplicitLocalConsent"] = true;

    nlohmann::json s = nlohmann::json::object();  // written in byte order of keys
    s["activeModelId"] = active;
    s["windowsNpu"] = native_sorbel::backend::status(paths);
    s["sharedExecution"] = nlohmann::json{{"owner", gate.owner}, {"uncertain", gate.uncertain}};
    s["nativeScheduleSupported"] = true;
    s["experimentalGguf"] = standard;
    s["codingModel"] = coder;
    s["windowsVulkan"] = TRY(native_windows_vulkan::status());
    s["localPngBackend"] = std::move(png);
    s["apiKeyConfigured"] = key.has_value();
    s["pngAttachmentSupported"] = active == "gpt-5.4-mini" && key.has_value();
    s["models"] = providers::catalog::model_option_entries(state.options, paths, npu_flag, standard);
    s["detail"] = "Local model files must already be installed. Configured does not verify inference or performance.";
    return s;
}

Result<nlohmann::json> native_provider_select(const types::StoragePaths& paths, std::string_view model_id) {
    auto normalized = providers::catalog::normalized_model_id(model_id);
    if (!normalized) return base::fail(kUnsupportedModel);
    // The normalised id is stored: "gemma4-e2b" and the retired ids become
    // the Standard model, as every later load would make them anyway.
    std::string_view requested = base::text::trim(model_id);
    if (requested == "dazire-27d" || providers::catalog::is_openai_model_id(*normalized) ||
        (providers::catalog::is_local_model_id(requested) && !providers::catalog::local_model_selectable(requested)))
        return base::fail(kUnavailableModel);
    auto settings = TRY(providers::catalog::load_app_settings(paths));
    settings.active_model_id = *normalized;
    TRY(providers::catalog::save_app_settings(paths, settings));
    return native_provider_status(paths);
}

}  // namespace native_agent_settings
