#pragma once
// The provider status the settings window shows, and the model selection.
// Callers make the origin check, the settings guard and any locking first.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_agent_settings {

inline constexpr const char* kUnsupportedModel = "Unsupported native provider model.";
inline constexpr const char* kUnavailableModel = "Selected model is unavailable on this device.";

Result<nlohmann::json> native_provider_status(const types::StoragePaths& paths);
// Normalises the id, refuses the coding model and cloud ids, saves it as the
// active model and answers with the fresh status.
Result<nlohmann::json> native_provider_select(const types::StoragePaths& paths, std::string_view model_id);

}  // namespace native_agent_settings

namespace native_windows_vulkan {
// The Windows GPU back end's status; this build never supports it.
Result<nlohmann::json> status();
}  // namespace native_windows_vulkan
