#pragma once
// Records of the gateway runtime file: nodes, plugins, canvases, scheduled
// jobs and the lifecycle record the first and the last two carry under
// "runtime". The file only reads, carries and writes them back; nothing here
// interprets their free-text fields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace types {

struct RuntimeLifecycleMeta {
    bool runtime_owned = false;
    std::string lifecycle_state;
    std::uint32_t run_count = 0;
    std::optional<std::string> last_run_at;
    std::optional<std::string> next_run_at;
    std::optional<std::string> owner_session_id;

    bool operator==(const RuntimeLifecycleMeta&) const = default;
};
TAVLINOR_RECORD_WITH(RuntimeLifecycleMeta, (json::RecordOptions{.all_default = true}),
    json::field("runtimeOwned", &Self::runtime_owned),
    json::field("lifecycleState", &Self::lifecycle_state),
    json::field("runCount", &Self::run_count),
    json::field("lastRunAt", &Self::last_run_at),
    json::field("nextRunAt", &Self::next_run_at),
    json::field("ownerSessionId", &Self::owner_session_id));

struct GatewayNode {
    std::string id;
    std::string label;
    std::string kind;
    std::string transport;
    std::string status;
    std::string detail;
    std::vector<std::string> capabilities;
    std::string last_seen;
    RuntimeLifecycleMeta runtime;

    bool operator==(const GatewayNode&) const = default;
};
TAVLINOR_RECORD(GatewayNode,
    json::field("id", &Self::id),
    json::field("label", &Self::label),
    json::field("kind", &Self::kind),
    json::field("transport", &Self::transport),
    json::field("status", &Self::status),
    json::field("detail", &Self::detail),
    json::field("capabilities", &Self::capabilities),
    json::field("lastSeen", &Self::last_seen),
    json::field("runtime", &Self::runtime, json::kDefault));

struct GatewayPlugin {
    std::string id;
    std::string label;
    std::string kind;
    std::string transport;
    bool enabled = false;
    std::string summary;
    std::vector<std::string> capabilities;
    // Any JSON value, kept as a tree whose objects are in byte order of keys
    // (so written back sorted); null and a missing key both mean none.
    std::optional<base::json::Value> settings;
    std::string updated_at;

    bool operator==(const GatewayPlugin&) const = default;
};
TAVLINOR_RECORD(GatewayPlugin,
    json::field("id", &Self::id),
    json::field("label", &Self::label),
    json::field("kind", &Self::kind),
    json::field("transport", &Self::transport),
    json::field("enabled", &Self::enabled),
    json::field("summary", &Self::summary),
    json::field("capabilities", &Self::capabilities),
    json::field("settings", &Self::settings, json::kDefault),
    json::field("updatedAt", &Self::updated_at));

struct GatewayCanvas {
    std::string id;
    std::string title;
    std::string kind;
    std::string status;
    std::string route;
    std::string summary;
    RuntimeLifecycleMeta runtime;

    bool operator==(const GatewayCanvas&) const = default;
};
TAVLINOR_RECORD(GatewayCanvas,
    json::field("id", &Self::id),
    json::field("title", &Self::title),
    json::field("kind", &Self::kind),
    json::field("status", &Self::status),
    json::field("route", &Self::route),
    json::field("summary", &Self::summary),
    json::field("runtime", &Self::runtime, json::kDefault));

struct GatewayCronJob {
    std::string id;
    std::string title;
    std::string status;
    std::string schedule_type;
    // Missing reads as null in the object form; the array form must give it.
    std::optional<std::string> trigger_text;
    std::string scope;
    std::string source_kind;
    std::string summary;
    std::string updated_at;
    RuntimeLifecycleMeta runtime;

    bool operator==(const GatewayCronJob&) const = default;
};
TAVLINOR_RECORD(GatewayCronJob,
    json::field("id", &Self::id),
    json::field("title", &Self::title),
    json::field("status", &Self::status),
    json::field("scheduleType", &Self::schedule_type),
    json::field("triggerText", &Self::trigger_text),
    json::field("scope", &Self::scope),
    json::field("sourceKind", &Self::source_kind),
    json::field("summary", &Self::summary),
    json::field("updatedAt", &Self::updated_at),
    json::field("runtime", &Self::runtime, json::kDefault));

}  // namespace types
