#pragma once
// The local model catalogue as the model layer reads it: where the model and
// projector files of each local model lie, whether they are present, where
// the local inference server program is, whether its build is new enough,
// and the one-sentence readiness text the settings screen shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace support::local_model {

inline constexpr std::uint32_t kMinimumRuntimeBuild = 9496;
inline constexpr std::uint64_t kStandardModelBytes = 2740937888ULL;
inline constexpr std::uint64_t kStandardProjectorBytes = 672423616ULL;

std::string_view label_for(std::string_view id);
std::filesystem::path local_model_file(const types::StoragePaths& paths, std::string_view id);
std::filesystem::path local_model_mmproj_file(const types::StoragePaths& paths, std::string_view id);

bool local_model_asset_present(const types::StoragePaths& paths, std::string_view id, bool projector);
bool local_model_assets_ready(const types::StoragePaths& paths, std::string_view id);
// (ready, status text); never fails.
std::pair<bool, std::string> local_model_ready(const types::StoragePaths& paths, std::string_view id);

// TAVLINOR_LOCAL_RUNTIME_PATH when it names something, else a "llama-server"
// found under the runtime folder's "llama.cpp".
std::optional<std::filesystem::path> local_runtime_binary_path(const std::filesystem::path& runtime_dir);
// Why the installed server cannot serve the model, or nothing.
std::optional<std::string> local_runtime_incompatibility_detail(const std::filesystem::path& runtime_dir,
                                                                std::string_view id);
// A build number: optional "+", then ASCII digits, fitting 32 bits.
std::optional<std::uint32_t> parse_build_number(std::string_view text);

}  // namespace support::local_model

namespace native_mac_gguf {

// The Metal GGUF status of "gemma4-e4b" or "dazire-27d" (this build never
// supports it), or "GGUF Metal supports only Standard and the coding model".
Result<nlohmann::json> status_for_model(const types::StoragePaths& paths, std::string_view id);
bool vision_installed(const types::StoragePaths& paths, std::string_view id);
// Always refused on this build.
Status select_for_model(const types::StoragePaths& paths, std::string_view id, bool enabled);

}  // namespace native_mac_gguf
