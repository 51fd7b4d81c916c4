#pragma once
// The managed browser's service record, kept under "managedBrowser" in the
// gateway runtime file, and its nested records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace types {

struct ManagedBrowserProfile {
    std::string id;
    std::string label;
    std::string browser_app;
    std::string browser_family;
    std::string profile_path;
    bool isolated = false;
    std::optional<std::string> google_account_email;
    std::string google_account_state;

    bool operator==(const ManagedBrowserProfile&) const = default;
};
TAVLINOR_RECORD(ManagedBrowserProfile,
    json::field("id", &Self::id),
    json::field("label", &Self::label),
    json::field("browserApp", &Self::browser_app),
    json::field("browserFamily", &Self::browser_family),
    json::field("profilePath", &Self::profile_path),
    json::field("isolated", &Self::isolated),
    json::field("googleAccountEmail", &Self::google_account_email, json::kDefault),
    json::field("googleAccountState", &Self::google_account_state, json::kDefault));

struct ManagedBrowserTab {
    std::string id;
    std::string title;
    std::string url;
    bool active = false;
    std::optional<std::string> previous_title;
    std::optional<std::string> previous_url;
    std::uint32_t navigation_count = 0;
    std::uint32_t activation_count = 0;
    std::string updated_at;

    bool operator==(const ManagedBrowserTab&) const = default;
};
TAVLINOR_RECORD(ManagedBrowserTab,
    json::field("id", &Self::id),
    json::field("title", &Self::title),
    json::field("url", &Self::url),
    json::field("active", &Self::active),
    json::field("previousTitle", &Self::previous_title, json::kDefault),
    json::field("previousUrl", &Self::previous_url, json::kDefault),
    json::field("navigationCount", &Self::navigation_count, json::kDefault),
    json::field("activationCount", &Self::activation_count, json::kDefault),
    json::field("updatedAt", &Self::updated_at));

struct ManagedBrowserEvent {
    std::string id;
    std::string kind;
    std::string detail;
    std::string created_at;

    bool operator==(const ManagedBrowserEvent&) const = default;
};
TAVLINOR_RECORD(ManagedBrowserEvent,
    json::field("id", &Self::id),
    json::field("kind", &Self::kind),
    json::field("detail", &Self::detail),
    json::field("createdAt", &Self::created_at));

struct ManagedBrowserSessionBinding {
    std::string session_id;
    // Null when missing in the object form; the array form must give them.
    std::optional<std::string> tab_id;
    std::optional<std::string> title;
    std::optional<std::string> url;
    std::string updated_at;

    bool operator==(const ManagedBrowserSessionBinding&) const = default;
};
TAVLINOR_RECORD(ManagedBrowserSessionBinding,
    json::field("sessionId", &Self::session_id),
    json::field("tabId", &Self::tab_id),
    json::field("title", &Self::title),
    json::field("url", &Self::url),
    json::field("updatedAt", &Self::updated_at));

struct ManagedBrowserServiceState {
    std::string status;
    std::optional<ManagedBrowserProfile> profile;
    std::vector<ManagedBrowserProfile> available_profiles;
    std::optional<std::string> selected_profile_id;
    std::string service_url;
    std::optional<std::uint16_t> remote_debugging_port;
    std::string detail;
    std::vector<ManagedBrowserTab> tabs;
    std::optional<std::string> current_title;
    std::optional<std::string> current_url;
    std::optional<std::string> current_tab_id;
    std::optional<std::string> active_session_id;
    std::vector<std::string> tracked_session_ids;
    std::vector<ManagedBrowserSessionBinding> session_bindings;
    std::uint32_t launch_count = 0;
    std::uint32_t restart_count = 0;
    std::vector<ManagedBrowserEvent> events;
    std::optional<std::string> last_health_check_at;
    std::uint32_t sync_count = 0;
    std::string updated_at;

    bool operator==(const ManagedBrowserServiceState&) const = default;
};
TAVLINOR_RECORD(ManagedBrowserServiceState,
    json::field("status", &Self::status),
    json::field("profile", &Self::profile),
    json::field("availableProfiles", &Self::available_profiles, json::kDefault),
    json::field("selectedProfileId", &Self::selected_profile_id, json::kDefault),
    json::field("serviceUrl", &Self::service_url),
    json::field("remoteDebuggingPort", &Self::remote_debugging_port, json::kDefault),
    json::field("detail", &Self::detail),
    json::field("tabs", &Self::tabs),
    json::field("currentTitle", &Self::current_title, json::kDefault),
    json::field("currentUrl", &Self::current_url, json::kDefault),
    json::field("currentTabId", &Self::current_tab_id, json::kDefault),
    json::field("activeSessionId", &Self::active_session_id, json::kDefault),
    json::field("trackedSessionIds", &Self::tracked_session_ids, json::kDefault),
    json::field("sessionBindings", &Self::session_bindings, json::kDefault),
    json::field("launchCount", &Self::launch_count, json::kDefault),
    json::field("restartCount", &Self::restart_count, json::kDefault),
    json::field("events", &Self::events, json::kDefault),
    json::field("lastHealthCheckAt", &Self::last_health_check_at, json::kDefault),
    json::field("syncCount", &Self::sync_count, json::kDefault),
    json::field("updatedAt", &Self::updated_at));

}  // namespace types
