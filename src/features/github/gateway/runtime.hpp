#pragma once
// The gateway runtime file ("runtime-state.json" in the vault's gateway
// folder): gateway nodes, plugins, canvases and scheduled jobs, the managed
// browser's service record and the connector records, loaded and saved whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "features/shell/api/gateway.hpp"
#include "features/shell/api/gateway_browser.hpp"
#include "features/shell/api/gateway_connectors.hpp"

namespace types {
struct StoragePaths;
}

namespace gateway::runtime {

struct GatewayRuntimeStore {
    std::string updated_at;
    std::vector<types::GatewayNode> nodes;
    std::vector<types::GatewayPlugin> plugins;
    std::vector<types::GatewayCanvas> canvases;
    std::vector<types::GatewayCronJob> cron_jobs;
    types::ManagedBrowserServiceState managed_browser;
    types::GitHubConnectorState github_connector;
    types::TelegramConnectorState telegram_connector;

    bool operator==(const GatewayRuntimeStore&) const = default;
};
TAVLINOR_RECORD(GatewayRuntimeStore,
    json::field("updatedAt", &Self::updated_at),
    json::field("nodes", &Self::nodes),
    json::field("plugins", &Self::plugins),
    json::field("canvases", &Self::canvases),
    json::field("cronJobs", &Self::cron_jobs),
    json::field("managedBrowser", &Self::managed_browser),
    json::field("githubConnector", &Self::github_connector, json::kDefault),
    json::field("telegramConnector", &Self::telegram_connector, json::kDefault));

inline constexpr std::string_view kReadFailed = "Failed to read gateway runtime store ";
inline constexpr std::string_view kParseFailed = "Failed to parse gateway runtime store: ";
inline constexpr std::string_view kSerializeFailed = "Failed to serialize gateway runtime store: ";
inline constexpr std::string_view kWriteFailed = "Failed to write gateway runtime store ";
inline constexpr std::string_view kIdleBrowserDetail = "No managed browser service is active.";
inline constexpr std::string_view kInstallationIncomplete =
    "GitHub installation is not yet complete. Choose the repositories you want in GitHub, then return here.";

// The content of a new file, stamped `now` (RFC 3339, UTC).
GatewayRuntimeStore new_store(const std::string& now);

// The file's content; a missing file gives new_store(now). Brings the next run
// time of active daily and weekly jobs up to date in the returned copy (the
// load writes nothing).
Result<GatewayRuntimeStore> load_gateway_runtime(const types::StoragePaths& paths);
Result<GatewayRuntimeStore> load_gateway_runtime_file(const std::filesystem::path& file);

// Replaces the file atomically (temporary sibling "runtime-state.json.tmp-<pid>",
// synced, renamed), mode 0600: plugin settings may hold private feed addresses.
Status save_gateway_runtime(const types::StoragePaths& paths, const GatewayRuntimeStore& store);
Status save_gateway_runtime_file(const std::filesystem::path& file, const GatewayRuntimeStore& store);

// Each operation below loads the file, changes it, stamps the file's
// "updatedAt" and saves it; on a load or save error the file is unchanged.
// The *_file forms act on a file path instead of the vault layout.

// Adds the canvas or replaces the first one with its id; a canvas that is not
// yet runtime-owned gets a fresh active lifecycle.
Result<GatewayRuntimeStore> register_runtime_canvas(const types::StoragePaths& paths,
                                                    types::GatewayCanvas canvas);
// Removes every canvas with the id.
Result<GatewayRuntimeStore> clear_runtime_canvas(const types::StoragePaths& paths,
                                                 std::string_view canvas_id);
Result<GatewayRuntimeStore> register_runtime_canvas_file(const std::filesystem::path& file,
                                                         types::GatewayCanvas canvas);
Result<GatewayRuntimeStore> clear_runtime_canvas_file(const std::filesystem::path& file,
                                                      std::string_view canvas_id);

// Stores the managed browser's record unchanged (its own "updatedAt" too).
Result<types::ManagedBrowserServiceState> set_managed_browser_service(
    const types::StoragePaths& paths, types::ManagedBrowserServiceState state);
Result<types::ManagedBrowserServiceState> set_managed_browser_service_file(
    const std::filesystem::path& file, types::ManagedBrowserServiceState state);

// The changes the GitHub sign-in flow makes to the connector record.
namespace github_change {
struct SignInStarted {};
struct InstallationIncomplete {
    std::string login;
};
struct Connected {
    std::string login;
    std::string scope;
    std::string token_type;
};
struct Failed {
    bool enabled = false;
    std::string message;
};
struct Disconnected {
    std::optional<std::string> note;
};
}  // namespace github_change
using GitHubChange = std::variant<github_change::SignInStarted, github_change::InstallationIncomplete,
                                  github_change::Connected, github_change::Failed,
                                  github_change::Disconnected>;

// Applies one change to a record, stamping it `now`.
types::GitHubConnectorState apply_github_change(types::GitHubConnectorState record, const GitHubChange& change,
                                                const std::string& now);

Result<types::GitHubConnectorState> update_github_connector(const types::StoragePaths& paths,
                                                            const GitHubChange& change);
Result<types::GitHubConnectorState> update_github_connector_file(const std::filesystem::path& file,
                                                                 const GitHubChange& change);

// The next run time of one scheduled job, as the loader keeps it: for an
// active "daily@HH:MM" or "weekly@days@HH:MM" job, the stored value when it
// still falls on the schedule in local time, else the first local occurrence
// strictly after `now` (null when none is found); other jobs unchanged.
std::optional<std::string> refreshed_next_run(const types::GatewayCronJob& job, base::WallTime now);

}  // namespace gateway::runtime
