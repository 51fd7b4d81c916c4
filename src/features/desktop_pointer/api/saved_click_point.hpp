#pragma once
// Validation of the point a user picks for a replayed click, against the
// window geometry of the frame the user saw.

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_saved_click {

// `review` is the review object the user saw (its "identity" carries the
// geometry); `choice` must be exactly {"kind": "point", "x", "y"}.
Result<std::pair<std::uint32_t, std::uint32_t>> point(const nlohmann::json& review, const nlohmann::json& choice);

}  // namespace native_saved_click
