#pragma once
// Snapshot tokens of a history listing: each run summary carries the digest
// of its own text, which a later export compares to find what changed.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_history_export {

inline constexpr std::string_view kInvalidResponse = "Invalid history response";
inline constexpr std::string_view kInvalidRecord = "Invalid history record";
inline constexpr std::string_view kCannotBind = "Cannot bind history snapshot";

// Sets "snapshotToken" on every element of "runs" to the lowercase hex
// SHA-256 of that element's compact JSON text without "snapshotToken".
Status with_snapshot_tokens(nlohmann::json& history);

}  // namespace native_history_export
