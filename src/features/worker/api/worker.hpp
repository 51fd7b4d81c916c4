#pragma once
// The agent worker: one agent run, from the launcher's blocking task to its
// last "done" event. The launchers check the request, claim the run slot,
// create the run record and hand the worker its inputs; the worker takes the
// run's execution lane, starts its history, loads the model binding, policy
// and guardrails, builds the system prompt, runs the turn loop and finishes
// the run (outcome on the record, last events to the window).
//
//   native_agent::WorkerInputs in{app, paths, workspace, run, origin, message};
//   native_agent::spawn_worker(std::move(in));   // returns at once
//   // or, on a blocking-pool thread already: native_agent::run_worker::run_worker(std::move(in));
//
// Also here, because the launchers and the worker share them: the run's
// model binding (`HostPolicyModel`), the delegation binding, the run's shared
// provider session and the maintenance model call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/run/run_record.hpp"
#include "core/tools/tool_family.hpp"
#include "core/vault/storage_paths.hpp"
#include "features/policy/api/main_actor.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/providers/api/agent_image.hpp"
#include "features/providers/api/agent_provider_infer.hpp"
#include "features/notes/api/profile_context.hpp"
#include "features/workflows/api/launch_guard.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent {

using native_agent_core::Json;
using native_agent_core::RunRef;

// ---- Run origins ------------------------------------------------------------

enum class OriginKind { named_session, child, direct_main, telegram, channel, schedule, recurring };

// "named-session", "child", "direct", "telegram", "channel", "schedule" (both schedules).
std::string_view source_label(OriginKind kind);

// Where a run came from. The launcher of each kind fills what its kind carries
// and the origin's own checks (`verifier`, `description`) that its Part owns.
struct NativeExecutionOrigin {
    OriginKind kind = OriginKind::direct_main;

    // Direct main: the main-window actor and, for a new direct run, its proof.
    std::shared_ptr<native_global_policy::NativeMainActor> actor;
    std::optional<native_global_policy::DirectPolicyIngress> proof;

    // Named-session route: the session's prepared system prompt (the base).
    std::optional<std::string> route_prompt;

    // Child launch: the child's policy for (run id, cloud model label or none).
    std::function<Result<native_global_policy::NativeRunPolicy>(std::string_view,
                                                                const std::optional<std::string>&)>
        child_policy;

    // Re-verifies where the run came from (nothing set: nothing to re-check).
    std::function<Status(const types::StoragePaths&)> verifier;
    // The provider binding the launch was approved for: a named-session route,
    // a child launch and the schedules record one; the others carry none.
    std::optional<std::string> provider_binding;
    // The "origin" member of the run's events; none for a direct main run.
    std::optional<Json> description;
    // Named session and child: closes the session claim or child link with the
    // run's final status text, after the worker returns.
    std::function<void(const types::StoragePaths&, std::string_view status)> close;

    bool is_direct_main() const { return kind == OriginKind::direct_main; }
    bool has_direct_proof() const { return is_direct_main() && proof.has_value(); }
    Status verify(const types::StoragePaths& paths) const { return verifier ? verifier(paths) : base::ok(); }
    const std::optional<Json>& label() const { return description; }
};

// ---- Model binding ----------------------------------------------------------

inline constexpr std::string_view kSelectedModelChanged =
    "Selected model changed during this run; start a new run for fresh policy and approval";
inline constexpr std::string_view kReviewedModelChanged =
    "Reviewed model changed; no model request was sent. Review the current model and start a new run.";
inline constexpr std::string_view kDelegationModelChanged = "Delegation model changed";
inline constexpr std::string_view kProviderKeyUnavailable = "Provider key unavailable";

// The model bound to a run at its start.
struct HostPolicyModel {
    std::string label;   // the model id
    bool cloud = false;  // the cloud chat-completions API

    static Result<HostPolicyModel> load(const types::StoragePaths& paths);
    // The current selection must still be this model.
    Status verify(const types::StoragePaths& paths) const;
};

// The provider fingerprint a run's delegations and scoped disclosures bind to.
Result<std::string> delegation_binding(const types::StoragePaths& paths, std::string_view label);

// ---- The run's provider session ------------------------------------------------

inline constexpr std::string_view kSharedWaitExpired = "Shared model wait cancelled/expired";

// One per run: every model call of the run holds its one permit for the whole
// call, so the run's calls never overlap.
class SharedProviderSession {
public:
    class Permit {
    public:
        native_agent_provider::NativeProviderSession& operator*() const { return owner_->session_; }
        native_agent_provider::NativeProviderSession* operator->() const { return &owner_->session_; }

    private:
        friend class SharedProviderSession;
        Permit(SharedProviderSession* owner, std::unique_lock<std::timed_mutex> lock)
            : owner_(owner), lock_(std::move(lock)) {}
        SharedProviderSession* owner_;
        std::unique_lock<std::timed_mutex> lock_;
    };

    // Waits for the permit, looking at the cancel flag and the deadline every
    // 20 ms; "Shared model wait cancelled/expired" when either ends the wait.
    Result<Permit> acquire(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancel);

private:
    std::timed_mutex mutex_;
    native_agent_provider::NativeProviderSession session_;
};
using SessionRef = std::shared_ptr<SharedProviderSession>;

// One model answer outside the turn loop, from a thread that may block (never
// a task of the asynchronous runtime). The wait for the session is bounded by
// 90 s from the call's start and by the run's cancel flag; the inference
// itself has no limit of its own. The reply's text is its "text" member, else
// its first string member in key order ("Maintenance reply had no text").
inline constexpr std::string_view kMaintenanceNoText = "Maintenance reply had no text";
inline constexpr std::chrono::seconds kMaintenanceWait{90};
inline constexpr std::string_view kApiModelSelected =
    "An API model is selected, so the recording was not sent. Choose a local model to have the step names tidied.";

// On the run's own shared session, to `label`.
Result<std::string> maintenance_call(const platform::shell::App& app, const types::StoragePaths& paths,
                                     const RunRef& run, const SessionRef& session, std::string_view label,
                                     std::vector<Json> messages);

// On the selected model only when it is one of the three local models, with a
// run and a session of its own. The model id is returned as selected (untrimmed).
struct LocalModelReply {
    std::string text;
    std::string model;
};
Result<LocalModelReply> local_model_call(const platform::shell::App& app, const types::StoragePaths& paths,
                                         std::vector<Json> messages);
// Whether images may go to the selected local model (false for every model in this build).
bool local_model_sees(const types::StoragePaths& paths);

// ---- The worker -----------------------------------------------------------------

// What a launcher hands the worker; "empty" for what its launcher lacks.
struct WorkerInputs {
    platform::shell::App app;
    types::StoragePaths paths;
    std::string workspace;
    RunRef run;
    NativeExecutionOrigin origin;
    std::string message;
    std::optional<std::string> previous_run_id;
    std::vector<Json> history;
    native_agent_attachments::Documents attachments;
    std::optional<native_agent_image::ImageInput> images;
    std::optional<native_profile_context::Context> profile;
    std::optional<native_workflow_commands::LaunchGuard> launch_guard;
};

// `run_worker` is also the module of the run's callbacks (the tool routers
// live in it too), so the worker body is `native_agent::run_worker::run_worker`.
namespace run_worker {
// One whole run on the calling thread (a blocking-pool thread). Everything it
// reports goes through the run record and the run's events.
void run_worker(WorkerInputs inputs);
}  // namespace run_worker

// The launcher's blocking task: runs the worker on the blocking pool, then
// closes a named-session claim or child link (origin.close) with the status.
void spawn_worker(WorkerInputs inputs);

// ---- What the launch side lends the worker ----------------------------------------
// The launch feature registers these once at start-up, each module its own
// members (`update_launch_hooks`). An unset member gives the "none" answer
// (no fact-graph context, no memory update, no parent registration); the
// composer and the date line are always registered, since the launch feature
// is linked into every program.

struct RememberArgs {
    platform::shell::App app;
    types::StoragePaths paths;
    RunRef run;
    SessionRef session;
    std::optional<std::string> model_label;
    std::optional<std::string> team_agent;
    std::string message;
    std::string answer;
    std::function<void(Json)> emit;  // the worker's event emitter
};

enum class OwnerCheck : std::uint8_t;  // core/tools/tool_family.hpp

struct LaunchHooks {
    // date line, browser host text, attachment notice, image notice, host policy failed.
    std::function<std::string(std::string_view, std::string_view, const std::optional<std::string>&,
                              const std::optional<std::string>&, bool)>
        compose_native_system_prompt;
    std::function<std::string()> today_line;
    std::function<std::optional<std::string>(const types::StoragePaths&, std::string_view)> graph_context;
    std::function<void(const RememberArgs&)> remember_after_reply;
    std::function<void(const types::StoragePaths&, const RunRef&, const native_global_policy::NativeRunPolicy&,
                       std::string_view)>
        child_remember;
    // The run-owner check `which` names: the run, its origin, whether a launch
    // guard is present, whether the run continues a previous run.
    std::function<Status(OwnerCheck which, const native_agent_core::NativeRun&, const NativeExecutionOrigin&,
                         bool workflow, bool continuation)>
        run_owner;
    // The child-queue context check of a parent run (model, provider binding, policy fingerprint).
    std::function<Status(const types::StoragePaths&, const native_agent_core::NativeRun&, std::string_view,
                         std::string_view, std::string_view)>
        child_context;
};
// The launch's run-owner check; "Native run ownership unavailable" while none is registered.
Status verify_run_owner(OwnerCheck which, const native_agent_core::NativeRun& run, const NativeExecutionOrigin& origin,
                        bool workflow, bool continuation);
void set_launch_hooks(LaunchHooks hooks);
// Changes the members `change` sets and keeps the others.
void update_launch_hooks(const std::function<void(LaunchHooks&)>& change);
LaunchHooks launch_hooks();

}  // namespace native_agent
