#include "features/providers/api/catalog.hpp"

#include <sys/stat.h>

#include <mutex>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "features/local_runtime/api/local_model.hpp"
#include "core/vault/state.hpp"

namespace providers::catalog {

TAVLINOR_RECORD(AppSettings,
    json::field("activeModelId", &Self::active_model_id),
    json::field("floatingPetEnabled", &Self::floating_pet_enabled, json::kDefault),
    json::field("floatingPetX", &Self::floating_pet_x),
    json::field("floatingPetY", &Self::floating_pet_y));

namespace {

constexpr std::string_view kCloudIds[] = {"gpt-5", "gpt-5-mini", "gpt-5.4", "gpt-5.4-mini", "gpt-5.5"};

// One lock for every load and save in this process: a load's normalising
// rewrite and a settings change can never interleave, and each write lands
// whole (temporary sibling, sync, rename), so a torn file never stops a
// model call.
std::recursive_mutex& settings_lock() {
    static std::recursive_mutex m;
    return m;
}

std::string write_error(const types::StoragePaths& paths, const std::string& error) {
    return "Failed to write app settings " + paths.settings_file.string() + ": " + error;
}

Status write_settings(const types::StoragePaths& paths, const AppSettings& settings) {
    std::string bytes = serialize_app_settings(settings);
    auto written = base::write_atomic(paths.settings_file, bytes);
    if (!written) return base::fail(write_error(paths, written.error()));
    return {};
}

AppSettings defaults() { return AppSettings{std::string(kStandardModelId), true, std::nullopt, std::nullopt}; }

}  // namespace

bool is_openai_model_id(std::string_view id) {
    id = base::text::trim(id);
    for (auto c : kCloudIds)
        if (c == id) return true;
    return false;
}

bool is_local_model_id(std::string_view id) {
    id = base::text::trim(id);
    return id == "gemma4-e4b" || id == "gemma4-e2b" || id == "dazire-27d";
}

bool local_model_selectable(std::string_view id) {
    id = base::text::trim(id);
    return id == "gemma4-e4b" || id == "gemma4-e2b";
}

std::optional<std::string> normalized_model_id(std::string_view id) {
    id = base::text::trim(id);
    if (is_openai_model_id(id)) return std::string(id);
    if (id == "gemma4-e4b" || id == "gemma4-e2b" || id == "gemma4-12b" || id == "dazire-27d")
        return std::string(kStandardModelId);
    return std::nullopt;
}

std::string serialize_app_settings(const AppSettings& settings) { return base::json::to_pretty(settings); }

Result<AppSettings> load_app_settings(const types::StoragePaths& paths) {
    std::lock_guard lock(settings_lock());
    struct stat st{};
    if (::stat(paths.settings_file.c_str(), &st) != 0) {
        AppSettings d = defaults();
        TRY(write_settings(paths, d));
        return d;
    }
    auto text = base::read_file(paths.settings_file);
    if (!text) return base::fail("Failed to read app settings " + paths.settings_file.string() + ": " + text.error());
    auto settings = base::json::from_text<AppSettings>(*text);
    if (!settings) return base::fail("Failed to parse app settings: " + settings.error());

    std::string effective = normalized_model_id(settings->active_model_id).value_or(std::string(kStandardModelId));
    if (is_openai_model_id(effective) || (is_local_model_id(effective) && !local_model_selectable(effective)))
        effective = std::string(kStandardModelId);
    if (effective == base::text::trim(settings->active_model_id)) return std::move(*settings);
    settings->active_model_id = effective;
    TRY(write_settings(paths, *settings));
    return std::move(*settings);
}

Status save_app_settings(const types::StoragePaths& paths, const AppSettings& settings) {
    std::lock_guard lock(settings_lock());
    return write_settings(paths, settings);
}

Result<ModelState> build_model_state(const types::StoragePaths& paths) {
    AppSettings settings = TRY(load_app_settings(paths));
    std::string id(base::text::trim(settings.active_model_id));
    if (id.empty() || is_openai_model_id(id) || (is_local_model_id(id) && !local_model_selectable(id)))
        id = std::string(kStandardModelId);

    auto [ready, detail] = support::local_model::local_model_ready(paths, kStandardModelId);
    bool assets = support::local_model::local_model_assets_ready(paths, kStandardModelId);
    bool compatible = support::local_model::local_runtime_binary_path(paths.runtime).has_value() &&
                      !support::local_model::local_runtime_incompatibility_detail(paths.runtime, kStandardModelId);

    TRY(support::state::load_openai_api_key_state(paths.root));

    ModelOptionState standard;
    standard.id = std::string(kStandardModelId);
    standard.label = std::string(kStandardLabel);
    standard.provider = "local";
    standard.format = "gguf";
    standard.detail = ready ? std::string() : detail;
    standard.selected = id == kStandardModelId;
    standard.ready = ready;
    standard.selectable = true;
    standard.assets_ready = assets;
    standard.runtime_compatible = compatible;

    ModelState state;
    state.options.push_back(std::move(standard));
    const ModelOptionState* active = &state.options.front();
    for (const auto& o : state.options)
        if (o.selected) {
            active = &o;
            break;
        }
    state.active_model_id = active->id;
    state.active_label = active->label;
    return state;
}

nlohmann::json model_option_entries(const std::vector<ModelOptionState>& options, const types::StoragePaths& paths,
                                    bool npu, const nlohmann::json& standard_status) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& o : options) {
        bool standard = o.id == kStandardModelId;
        bool metal_selected = standard && standard_status.is_object() && standard_status.contains("selected") &&
                              standard_status["selected"] == true;
        bool assets, configured;
        if (npu && standard) {
            assets = configured = support::local_model::local_model_asset_present(paths, kStandardModelId, false);
        } else if (metal_selected) {
            const auto& installed = standard_status["installed"];
            assets = configured = installed.is_boolean() && installed.get<bool>();
        } else {
            assets = o.assets_ready;
            configured = o.assets_ready && o.runtime_compatible;
        }
        nlohmann::json e = nlohmann::json::object();
        e["id"] = o.id;
        e["label"] = npu && standard ? std::string(kNpuLabel) : o.label;
        e["provider"] = o.provider;
        e["assetsReady"] = assets;
        e["selectable"] = o.selectable;
        e["configured"] = configured;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace providers::catalog
