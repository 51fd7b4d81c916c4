#pragma once
// The user's choice of an existing Documents/Downloads file, as the window
// sends it for a reveal or an open: exactly {"folder", "path"}.

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_existing_file_reveal {

Status choice(const nlohmann::json& value);

}  // namespace native_existing_file_reveal
