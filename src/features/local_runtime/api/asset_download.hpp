#pragma once
// Puts one model asset (a GGUF model file or its vision projector) at its
// final path. A present file that passes its pin is kept; otherwise the asset
// is downloaded into a new staging folder beside the destination, checked by
// size and SHA-256 when pinned, and published under the destination's name by
// a hard link that never replaces an existing file. Progress goes to the
// install status record, cancellation comes from the install-cancel flag.
// Nothing is deleted on failure: staging folders, partial downloads and
// quarantined files stay, and the texts say so. Blocking: run it on a worker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/state/managed_state.hpp"

namespace support::local_model {

inline constexpr const char* kInstallCanceled = "Local model installation was canceled.";
inline constexpr const char* kModelUserAgent = "tavlinor/0.1 (model-installer)";
inline constexpr const char* kConnectionFailed = "Download connection failed; source URL and credentials withheld.";
inline constexpr const char* kOverallLimit = "Download exceeded its overall time limit.";
inline constexpr const char* kIdleTimeout = "Download timed out while waiting for network data.";
inline constexpr const char* kNoDestinationName = "Model destination has no filename.";
inline constexpr const char* kCancelledPartialPhase = "cancelled-partial";

// Time limits of one download, on base::clock()'s monotonic clock.
inline constexpr std::chrono::seconds kOverallDownloadLimit{7200};
inline constexpr std::chrono::seconds kIdleDownloadLimit{90};

// The service name under which TAVLINOR_ENDPOINTS may move the model hub.
inline constexpr std::string_view kModelHubService = "model_hub";
inline constexpr std::string_view kModelHubDefault = "https://huggingface.co";

struct AssetPin {
    std::uint64_t size = 0;
    std::string sha256;  // 64 hex digits
};

// "Local model installation was canceled."
std::string install_canceled_error();

// Writes the install status record; a broken status lock is ignored.
void set_install_status_with_phase_progress(types::LocalRuntimeState& state, bool in_progress, std::string phase,
                                            std::string detail, double progress_percent,
                                            std::optional<double> phase_progress_percent,
                                            std::optional<std::string> error);

// The URL of `path` (beginning with "/") on the model hub, or on its stand-in
// named in TAVLINOR_ENDPOINTS.
Result<std::string> model_hub_url(std::string_view path);

// Installs one asset; `detail` is the status sentence of this asset and
// [progress_start, progress_start + progress_span] its band of the bar.
Status install_verified_gguf_asset(const std::string& url, const std::filesystem::path& destination,
                                   types::LocalRuntimeState& state, const std::string& phase,
                                   const std::string& detail, const std::optional<AssetPin>& pin,
                                   double progress_start, double progress_span);

// Downloads `url` into `target` through a partial file beside it, renamed to
// `target` once the body is complete. Used by install_verified_gguf_asset
// with the staged path as target.
Status download_to_path(const std::string& url, const std::filesystem::path& target, types::LocalRuntimeState& state,
                        const std::string& phase, const std::string& detail, double progress_start,
                        double progress_span);

}  // namespace support::local_model
