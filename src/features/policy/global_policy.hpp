#pragma once
// What a run may do at all: the saved outside-agent configuration
// ("zuvodoze/zuvodoze.json" below the policy root), read fail-closed and
// strictly, and the tool names it admits for each kind of actor.
//
// Nothing here is cached: every decision reads and parses the file anew so a
// changed file is never answered from an old copy.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace native_global_policy {

using NameSet = std::set<std::string>;  // byte-ordered
using Bytes = std::string;

inline constexpr std::size_t kMaxConfigBytes = 65'536;
inline constexpr std::string_view kConfigFolder = "zuvodoze";
inline constexpr std::string_view kConfigFile = "zuvodoze.json";
inline constexpr std::string_view kConfigRelative = "zuvodoze/zuvodoze.json";
inline constexpr const char* kOverrideVariable = "ZUVODOZE_CONFIG_PATH";

// Reader messages.
inline constexpr std::string_view kOverrideRefused =
    "External policy config override is unsupported; no permissive fallback";
inline constexpr std::string_view kCannotInspectPath = "Cannot inspect native policy path";
inline constexpr std::string_view kSymlinkRefused = "Policy path must not be a symlink";
inline constexpr std::string_view kCannotInspectFile = "Cannot inspect saved tool restrictions";
inline constexpr std::string_view kNotRegularOrLarge = "Saved policy requires a regular JSON file up to 64 KiB";
inline constexpr std::string_view kCannotPin = "Cannot pin saved tool restriction scope";
inline constexpr std::string_view kCannotRead = "Cannot safely read saved tool restrictions";
inline constexpr std::string_view kGrewWhileReading = "Saved policy exceeds 64 KiB";

// True when the override variable holds a non-empty value (its value is
// never used as a path).
bool override_set();

// Absent (no file: nothing restricted), the raw bytes, or an error message.
Result<std::optional<Bytes>> read_config(const std::string& root);

// The one strict JSON reader of the configuration: no duplicate member at any
// depth, no JSON5, depth at most 127, finite numbers. The failure text is
// never shown; each caller substitutes its own message.
struct Unique {
    static std::optional<base::json::Value> parse(std::string_view bytes);
};

// ---- allowed names -------------------------------------------------------

// The 110 policy targets, in their fixed order.
const std::vector<std::string_view>& policy_targets();

// The child-capable targets (21).
const NameSet& child_capable();

Result<NameSet> allowed_names_for_actor(const std::optional<Bytes>& config,
                                        const std::optional<std::string>& host_model, bool main_actor);
Result<std::string> normalize_entry(std::string_view text);
Result<std::string> normalize_deny_entry(std::string_view text);
bool matches_entry(std::string_view entry, std::string_view target);
// Agent tool name -> policy target ("command" -> "exec").
Result<std::string> target(std::string_view tool);
bool includes(const base::json::Value& value);
// True when the id can stand as a verified OpenAI host model.
bool valid_host_model(const std::optional<std::string>& host_model);

// ---- child allowances ----------------------------------------------------

Result<NameSet> child_allowed(const std::optional<Bytes>& config, const std::optional<std::string>& host_model);
Result<std::vector<std::string>> configured_child_deny(const base::json::Value& tools);

// ---- upgrade projection --------------------------------------------------

struct Projection {
    Bytes bytes;                       // canonical compact JSON, hooks emptied
    std::vector<std::string> allowed;  // ascending
};
Result<Projection> upgrade_projection(std::string_view config);

// Compact JSON with members in byte order at every depth; the projection's
// encoding.
std::string canonical_json(const base::json::Value& value);

}  // namespace native_global_policy
