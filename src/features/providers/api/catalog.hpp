#pragma once
// Model identifiers, the application settings file and the model state that
// every part of the system reads to learn which model is active. The active
// model is always the local Standard model; cloud ids are recognised but
// never kept as the active model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace providers::catalog {

inline constexpr std::string_view kStandardModelId = "gemma4-e4b";
inline constexpr std::string_view kStandardLabel = "Qwen3.5 4B";
inline constexpr std::string_view kNpuLabel = "Gemma 4 E4B (NPU)";

bool is_openai_model_id(std::string_view id);
bool is_local_model_id(std::string_view id);
bool local_model_selectable(std::string_view id);
std::optional<std::string> normalized_model_id(std::string_view id);

struct AppSettings {
    std::string active_model_id;
    bool floating_pet_enabled = true;
    std::optional<std::int32_t> floating_pet_x;
    std::optional<std::int32_t> floating_pet_y;

    bool operator==(const AppSettings&) const = default;
};

// Reads "settings.json", creating it with the defaults when it has no
// metadata and rewriting it when the stored id normalises to another one.
Result<AppSettings> load_app_settings(const types::StoragePaths& paths);
// Replaces the file atomically; loads and saves in this process are serialised.
Status save_app_settings(const types::StoragePaths& paths, const AppSettings& settings);
// The exact bytes a save writes.
std::string serialize_app_settings(const AppSettings& settings);

struct ModelOptionState {
    std::string id;
    std::string label;
    std::string provider;
    std::string format;
    std::string detail;
    bool selected = false;
    bool ready = false;
    bool selectable = false;
    bool assets_ready = false;
    bool runtime_compatible = false;
};

struct ModelState {
    std::string active_model_id;
    std::string active_label;
    std::vector<ModelOptionState> options;
};

Result<ModelState> build_model_state(const types::StoragePaths& paths);

// One entry per option for the provider status ("id", "label", "provider",
// "assetsReady", "selectable", "configured").
nlohmann::json model_option_entries(const std::vector<ModelOptionState>& options, const types::StoragePaths& paths,
                                    bool npu, const nlohmann::json& standard_status);

}  // namespace providers::catalog
