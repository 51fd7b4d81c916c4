#pragma once
// Records of the vault's layout and of its runtime-event log.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_record.hpp"

namespace types {

// Absolute paths of the vault layout; every one is `root` joined with its
// fixed relative name, and `root` ends with "vault". A plain value: copy it
// wherever a worker needs its own.
struct StoragePaths {
    std::filesystem::path root;
    std::filesystem::path memories;
    std::filesystem::path skills;
    std::filesystem::path workflows;
    std::filesystem::path models;
    std::filesystem::path runtime;
    std::filesystem::path memory_hub_file;
    std::filesystem::path gateway_runtime_file;
    std::filesystem::path system_runs_file;
    std::filesystem::path managed_browser;
    std::filesystem::path settings_file;
    std::filesystem::path runtime_events_file;
    std::filesystem::path app_update_state_file;

    bool operator==(const StoragePaths&) const = default;
};

// A notice about background work, kept in the runtime-events file.
struct RuntimeEvent {
    std::string id;
    std::string created_at;
    std::string level;
    std::string model_label;
    std::string message;

    bool operator==(const RuntimeEvent&) const = default;
};
TAVLINOR_RECORD(RuntimeEvent,
    json::field("id", &Self::id),
    json::field("createdAt", &Self::created_at),
    json::field("level", &Self::level),
    json::field("modelLabel", &Self::model_label),
    json::field("message", &Self::message));

// `text` trimmed of Unicode white space, then cut to its first `n` characters
// (Unicode scalar values), with no marker added.
std::string truncate_text(std::string_view text, std::size_t n);

}  // namespace types
