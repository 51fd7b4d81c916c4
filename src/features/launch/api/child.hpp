#pragma once
// Children of the main agent. An approved child: once a direct main run has
// completed and is still the slot's run, the user may prepare one child of
// it (a preview held 60 s) and confirm it; the child runs as a worker-kind
// run that takes the slot over, with only its new task, fresh approvals and
// the intersection policy. A tool-mode child: a small leaf run inside a live
// parent, driven on the pool's thread with a watchdog, sharing the parent's
// provider session.
//
// The parent's provenance is recorded when a direct main run starts
// (`remember`, through the worker's launch hooks) and resolved at preparation
// (`current`).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "core/approvals/browser_ui_approval.hpp"
#include "core/run/run_record.hpp"
#include "core/vault/storage_paths.hpp"
#include "features/driver/api/driver.hpp"
#include "features/launch/api/start_request.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/worker/api/worker.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent {

inline constexpr const char* kParentEnded = "Parent ended/cancelled";
inline constexpr const char* kParentRegistryUnavailable = "Parent registry unavailable";
inline constexpr const char* kExactParent = "Exact parent no longer current";
inline constexpr const char* kParentChanged = "Parent model/provider/policy changed";

// A child prepared under these parent conditions may still act or report:
// `run` (the parent) is the live main run in the slot, and the model, its
// delegation binding and the saved policy are those expected.
Status verify_child_queue_context(const types::StoragePaths& paths, const native_agent_core::NativeRun& run,
                                  std::string_view expected_model, std::string_view expected_binding,
                                  std::string_view expected_policy_fingerprint);

}  // namespace native_agent

namespace native_agent::child {

using Json = nlohmann::json;
using native_agent_core::RunRef;

inline constexpr const char* kNativeRegistryUnavailable = "Native registry unavailable";
inline constexpr const char* kProvenanceNotCurrent = "Direct main provenance no longer current";
inline constexpr const char* kProvenanceUnavailable = "Parent provenance unavailable";
inline constexpr const char* kProviderCredentialUnavailable = "Provider credential unavailable";
inline constexpr const char* kParentModelChanged = "Original parent model/provider changed; start a fresh main task";
inline constexpr const char* kNoParent = "No verified direct main parent in this process";
inline constexpr const char* kParentNotCurrent = "Parent is no longer the current live registry run";
inline constexpr const char* kAlreadyClaimed = "Parent already claimed; no automatic retry";
inline constexpr const char* kOnlySameMain = "Only an explicit same-main child task is supported";
inline constexpr const char* kSelectedParentChanged = "Selected parent changed";
inline constexpr const char* kStateChanged = "Parent, settings or shutdown state changed";
inline constexpr const char* kPreparationCancelled = "Child preparation cancelled";
inline constexpr const char* kSnapshotChanged = "Parent snapshot changed";
inline constexpr const char* kWrongChildRun = "Wrong child run";
inline constexpr const char* kFinalTooLong = "Child final exceeds512UTF8 bytes";
inline constexpr const char* kPreviewStopped = "Child preview stopped";
inline constexpr const char* kOutcomeUncertain =
    "Child admission outcome uncertain; inspect associations before any new request";
inline constexpr const char* kPreviewWarning =
    "One child only. Tools use requester/target/default leaf policy intersection and fresh approvals. Memory tools "
    "and recursive spawning are unavailable. API model uses your key; only this new task and approved tool results "
    "are sent. No parent transcript/profile transfer or automatic parent inference.";
inline constexpr const char* kLabelWarning =
    "One-shot same-main child. No parent transcript or profile imported. Each tool needs fresh local approval; no "
    "automatic parent inference or remote delivery.";

struct PrepareRequest {
    std::string parentId;
    std::string parentHash;
    std::string target;
    std::string task;
};
TAVLINOR_RECORD(PrepareRequest, json::field("parentId", &Self::parentId), json::field("parentHash", &Self::parentHash),
                json::field("target", &Self::target), json::field("task", &Self::task));

// The direct main run a child may be prepared for.
struct ParentProof {
    native_global_policy::ChildPolicySnapshot snapshot;
    std::filesystem::path root;
    std::string model;
    std::string binding;
    RunRef parent;
};
using ProofRef = std::shared_ptr<const ParentProof>;

namespace parents {
// The one provenance the process keeps; replaced by every direct main run.
base::Poisonable<std::optional<ProofRef>>& P();
}  // namespace parents

struct Prepared {
    std::vector<std::string> allowed_tools;
    std::string parent_hash;
    std::string task;
    std::string child_run_id;
    ProofRef proof;

    Json summary() const;
};

namespace previews {
const native_browser_ui_approval::Registry<Prepared>& R();
}  // namespace previews

// The origin record of an approved child run.
struct ChildLaunch {
    std::string parentHash;
    std::string runId;
    native_browser_ui_approval::CancelFlag cancelled;
    ProofRef parent;

    Json label() const;
    Result<native_global_policy::NativeRunPolicy> policy(std::string_view run_id,
                                                         const std::optional<std::string>& cloud_model) const;
    Status verify(const types::StoragePaths& paths) const;
};

// Records the provenance of a direct main run that owns the slot.
Status remember(const types::StoragePaths& paths, const RunRef& run, const native_global_policy::NativeRunPolicy& policy,
                std::string_view model_id);
// The provider fingerprint the child binds to.
Result<std::string> binding(const types::StoragePaths& paths, std::string_view model_id);
Status verify_context(const types::StoragePaths& paths, const ParentProof& proof);
// The provenance and the current parent hash, while the parent is still eligible.
Result<std::pair<ProofRef, std::string>> current(const types::StoragePaths& paths);

// The preparation task: {"nonce", "expiresInSeconds": 60, "summary"}.
Result<Json> prepare(const PrepareRequest& request, const types::StoragePaths& paths);
// The confirmation, for the nonce; {"runId", "workspace"}.
Result<NativeStartResponse> confirm_prepared(const platform::shell::App& app, std::string nonce);

}  // namespace native_agent::child

namespace native_agent {

// One tool-mode child of a parent's pool, and what its driver needs.
struct OwnedToolChild {
    types::StoragePaths paths;
    RunRef child;                                   // the child's own run record
    RunRef parent;                                  // the parent's run record
    std::shared_ptr<std::atomic<bool>> cancel;      // the pool's cancel flag for this child
    base::MonoTime deadline{};                      // the child's deadline
    std::string task;
    SessionRef parent_session;                      // the parent's shared provider session
    std::string model;                              // the child's recorded model,
    std::string binding;                            //   delegation binding
    std::string policy_fingerprint;                 //   and policy fingerprint
    // The pool's tool routing (prepare, execute) and report hook.
    native_agent_core::DriverHooks hooks;
};

// Drives the child to its end; {"type": "final", "text"} or the error. The
// child's record is finished with the outcome, unless the workspace was unusable.
Result<nlohmann::json> run_owned_tool_child(OwnedToolChild child);

}  // namespace native_agent
