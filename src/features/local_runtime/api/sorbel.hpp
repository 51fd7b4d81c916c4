#pragma once
// The NPU back end as the model layer sees it. It exists only in builds for
// Windows on ARM64; on this build nothing can select it, so the selection is
// always off and its fingerprint is "disabled".

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_sorbel::backend {

// A live NPU session; never created on this build.
struct Session {};

// Whether the user selected the NPU back end.
Result<bool> selected();
// "disabled" when no NPU back end is selected.
std::string fingerprint();
// Takes a parked session whose fingerprint still matches; none on this build.
std::optional<Session> take_parked();
void park(Session session);
// The status object the settings window shows.
nlohmann::json status(const types::StoragePaths& paths);

}  // namespace native_sorbel::backend
