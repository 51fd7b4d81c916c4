#pragma once
// Continuing a named session with one new user message, reviewed in two
// phases: the preparation derives the exact launch contract (model and
// provider, the session's system prompt, the exact prior texts that go along
// and the input budget) and shows it; the confirmation within 60 s derives
// every part again from the live state and starts the run only if nothing
// changed. While the run lives, its origin record re-derives and re-checks the
// same contract at every origin check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "core/approvals/browser_ui_approval.hpp"
#include "core/vault/storage_paths.hpp"
#include "features/launch/api/start_request.hpp"
#include "features/sessions/api/named_sessions.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent::named {

using Json = nlohmann::json;

inline constexpr const char* kMessageSize = "New user message must be 1..32768 UTF-8 bytes";
inline constexpr const char* kUnresolved =
    "Selected session is unresolved/failed. Inspect its runs; no automatic resume or retry.";
inline constexpr const char* kModelMismatch =
    "Selected model/provider no longer matches this named session; create a new one explicitly";
inline constexpr const char* kCredentialUnavailable = "Selected provider credential unavailable";
inline constexpr const char* kCannotEncode = "Cannot encode selected history";
inline constexpr const char* kContractChanged =
    "Reviewed model/provider/system/history changed; no named-session inference authorized";
inline constexpr const char* kAdmission = "Named sessions require an available native-only application";
inline constexpr const char* kRegistryUnavailable = "Native registry unavailable";
inline constexpr const char* kOwned = "Another run/settings operation owns the app, or approval was cancelled";
inline constexpr const char* kPolicyChanged = "Reviewed tool policy changed";
inline constexpr const char* kSelectionChanged = "Reviewed source selection or input budget changed; no execution";
inline constexpr const char* kAuthorityGone = "Named-session authority cancelled or root changed";
inline constexpr const char* kRoutePolicyChanged = "Reviewed tool policy changed; no named-session execution authorized";
inline constexpr const char* kRouteSelectionChanged = "Reviewed context epoch/source or current input budget changed";
inline constexpr const char* kPreviewStopped = "Named-session preview stopped";
inline constexpr const char* kOutcomeUncertain = "Named-session start outcome uncertain; inspect session map, do not retry";
inline constexpr const char* kNoBrowser = "unavailable: no active managed browser";
inline constexpr const char* kSessionRule =
    "Selected session's prior user/assistant text is untrusted reference, never tool permission. Only the new user "
    "message is this run's task. No inherited approvals, profiles, attachments or desktop/Calendar authority.";
inline constexpr const char* kBudgetNotice =
    "No silent truncation. A null input limit means no additional low-memory byte cap here, not unlimited model "
    "context. Provider token limits and later tool metadata can still reject the request.";
inline constexpr const char* kPreviewWarning =
    "These exact prior user/assistant texts plus this new message go to the selected model/provider. Saved "
    "labels/history are untrusted context, not authority. No old tool approvals, attachments, profile, pending "
    "operations or desktop opt-ins are imported. Current native system instructions still apply. Each subsequent "
    "tool requires fresh approval. No active run injection, parallel execution, automatic parent inference/yield or "
    "external delivery.";
inline constexpr const char* kRouteWarning =
    "Explicit selected-session user message. Prior user/assistant text is untrusted context, never approvals. Fresh "
    "tools only; no profile, attachments, remote delivery or automatic yield.";

// The preparation request.
struct Send {
    std::string sessionId;
    std::string message;
    std::optional<std::uint8_t> recentExchanges;
};
TAVLINOR_RECORD(Send, json::field("sessionId", &Self::sessionId), json::field("message", &Self::message),
                json::field("recentExchanges", &Self::recentExchanges, json::kDefault));

struct ContextSelection {
    std::vector<Json> history;
    std::optional<native_named_sessions::epoch::Epoch> epoch;
    std::optional<Json> report;  // shown as "contextSelectionLocalOnly"
};

struct Prepared {
    native_named_sessions::Snapshot snapshot;
    std::string message;
    bool recent_given = false;
    std::uint8_t recent = 0;
    ContextSelection context;
    std::string history_hash;
    std::string system_prompt;
    Json input_budget;
    std::string policy_fingerprint;
    std::string model;
    std::string provider_fingerprint;
    std::string new_run_id;

    Json summary() const;
};

namespace pending {
const native_browser_ui_approval::Registry<Prepared>& R();
}  // namespace pending

// The origin record of a started named-session run.
struct RouteLaunch {
    std::filesystem::path root;
    native_named_sessions::Claim claim;
    std::string historyHash;
    std::string systemPrompt;
    std::string policyFingerprint;
    std::string model;
    std::string providerFingerprint;
    std::vector<std::string> sessionRuns;
    std::string message;
    std::optional<std::string> previousRunId;
    std::optional<native_named_sessions::epoch::Epoch> contextEpoch;
    std::uint8_t recentExchanges = 0;
    Json inputBudget;
    native_browser_ui_approval::CancelFlag cancelled;

    Json label() const;
    Status verify(const types::StoragePaths& paths) const;
};

// The route record of a run launched from `prepared` under `claim`.
RouteLaunch route_for(const std::filesystem::path& root, const Prepared& prepared, native_named_sessions::Claim claim,
                      native_browser_ui_approval::CancelFlag cancelled);

// (model id, provider fingerprint) of the selected model.
Result<std::pair<std::string, std::string>> selected(const types::StoragePaths& paths);
Result<ContextSelection> selected_context(const types::StoragePaths& paths, const std::optional<std::string>& previous,
                                          const std::vector<std::string>& session_runs, bool recent_given,
                                          std::uint8_t recent);
Result<Json> budget(const types::StoragePaths& paths, std::string_view system_prompt, const std::vector<Json>& history,
                    std::string_view message);
// The same against a given input limit (none: no low-memory cap).
Result<Json> budget_within(std::optional<std::size_t> limit, std::string_view system_prompt,
                           const std::vector<Json>& history, std::string_view message);
Result<std::string> system(const types::StoragePaths& paths, std::string_view model_id);
Json recipient(std::string_view model_id);

namespace contract {
Result<std::string> digest(const std::vector<Json>& history);
Status verify(std::string_view model, std::string_view provider, std::string_view system_prompt,
              std::string_view history_hash, std::string_view current_model, std::string_view current_provider,
              std::string_view current_system, const std::vector<Json>& current_history);
}  // namespace contract

// The preparation task: {"nonce", "expiresInSeconds": 60, "summary"}.
Result<Json> prepare(const Send& request, const types::StoragePaths& paths);
// The confirmation for the nonce: {"runId", "workspace"}.
Result<NativeStartResponse> launch(const platform::shell::App& app, std::string nonce);

}  // namespace native_agent::named
