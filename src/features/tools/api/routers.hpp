#pragma once
// The two roads of every tool call of an agent run. The worker builds one
// PrepareContext and one ExecuteContext per run; the driver then calls, for
// each tool directive it did not handle itself:
//
//   auto prepared = run_worker::prepare_tool_call(prepare_ctx, name, args, run->id);
//   if (!prepared) -> refusal text to the model, nothing ran
//   ... approval on prepared->summary (or a receipt / gate verdict) ...
//   auto result = run_worker::execute_tool_call(execute_ctx, std::move(prepared->call),
//                                               run->id, run_cancel, approval_deadline);
//   // error text E -> {"ok": false, "error": E}
//
// Nothing is executed while preparing. A prepared call runs at most once: the
// execute road consumes it whether it succeeds or not.
//
// Services owned by subsystems that the routers only call (the launch's
// origin and model binding, owner checks, read pins, the worker's boundary
// check) arrive as callables in the contexts; an empty callable means the run
// has no such item (no pin, no guard), except where a field says otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/run/run_record.hpp"
#include "core/tools/action_resources.hpp"
#include "core/tools/tool_callbacks.hpp"
#include "core/tools/tool_family.hpp"
#include "core/tools/tool_performers.hpp"
#include "features/policy/api/main_actor.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/providers/api/agent_image.hpp"

namespace native_agent_tools::process {
class RunJobs;
}

namespace native_agent {

// The router texts that belong to no single tool.
inline constexpr std::string_view kWorkflowSequenceText =
    "Workflow sequences do not support process sessions or background commands; use an individually reviewed run.";
inline constexpr std::string_view kClipboardInputText =
    "Clipboard input is restricted to this Direct Main task; no child, future-run or saved replay delegation";
inline constexpr std::string_view kTaskFileScopeText = "Other tools are excluded from this task-file scoped run";
inline constexpr std::string_view kTaskIndexText = "Task index requires this fresh approved scope";
inline constexpr std::string_view kScopeIndexText = "Scope index requires this direct Main approved scope";
inline constexpr std::string_view kLocalLoopbackEndpoint = "managed local loopback on this device";
inline constexpr std::string_view kModelResultDisclosure =
    "After approval, successful file paths, hashes, object identity/size and status are returned to this displayed "
    "model recipient. File contents and backup contents are not returned. Failures are retained locally and stop "
    "further inference. Approve only if you agree to this metadata transmission.";
inline constexpr std::string_view kTeamReadOnlyText =
    "HOST_TEAM: the user set this agent to read and research only, so it cannot change files, documents or apps. "
    "Do not retry it. Do what reading allows, then say what needs a change.";

// Where the run came from (the launch's `NativeExecutionOrigin`).
class ExecutionOrigin {
public:
    virtual ~ExecutionOrigin() = default;
    virtual Status verify(const std::filesystem::path& storage_root) const = 0;
    // The card's "origin" object for scheduled, recurring, channel, child and named-session runs.
    virtual std::optional<Json> label() const = 0;
    // The direct main actor with its per-run consents; null when not a direct main run.
    virtual native_global_policy::NativeMainActor* direct_main_actor() const = 0;
    // The observation-model consent of a direct main start.
    virtual bool observation_model_consent() const { return false; }
};

// The run's model binding (the launch's `HostPolicyModel`).
struct HostModel {
    std::string model_id;
    bool local = false;
    std::string cloud_endpoint;  // the provider's chat-completions endpoint, for cards
    std::function<Status(const std::filesystem::path& storage_root)> verify;
};

// The owner checks of the launch: the run record, the origin, the workflow
// flag and the continuation flag decide; success answers the main actor
// (null where the check has none).
using OwnerCheckFn = std::function<Result<native_global_policy::NativeMainActor*>(
    OwnerCheck check, bool workflow, bool continuation)>;

// Task-file scoped runs prepare their three tools through the scope (policy
// subsystem); the worker supplies it.
class TaskFileScope {
public:
    virtual ~TaskFileScope() = default;
    virtual Result<std::unique_ptr<PreparedAction>> prepare(std::string_view tool, const Json& args,
                                                            std::string_view run_id, const CancelFlag& cancel,
                                                            MonoTime run_deadline) = 0;
};

// The approved routine read scope of a run (policy subsystem); the worker supplies it.
class RoutineReadScope {
public:
    virtual ~RoutineReadScope() = default;
    // "scopeIndex" to the arguments it stands for.
    virtual Result<Json> resolve_index(const Json& args) const = 0;
    // A routine snapshot of the named file (folder rule through `run`),
    // executed later through the scope's grant.
    virtual Result<std::unique_ptr<PreparedAction>> prepare(const Json& args, std::string_view run_id,
                                                            const RunView& run) = 0;
};

struct PrepareContext {
    std::function<Status()> verify_history_pin;                      // 1
    std::function<Status()> boundary_check;                          // 2
    std::shared_ptr<const ExecutionOrigin> origin;                   // 3 (required)
    std::filesystem::path storage_root;                              // 4
    std::function<Status()> verify_launch_guard;                     // 5: present when a workflow launched the run
    bool workflow_sequence = false;                                  //    the guard has a sequence part
    Result<HostModel> model = base::fail("Native model binding missing");  // 6
    native_agent_core::RunRef run;                                   // 7 (required)
    std::shared_ptr<TaskFileScope> task_file_scope;                  // 8
    std::optional<std::string> previous_run_id;                      // 9
    Result<std::shared_ptr<const native_global_policy::NativeRunPolicy>> policy =
        base::fail("Native run policy missing");                     // 10
    Result<std::string> start_binding = base::fail("Start-of-run provider binding missing");  // 11
    MonoTime run_deadline{};                                         // 13
    std::function<Result<std::filesystem::path>(std::string_view word)> resolve_folder;  // 25
    std::shared_ptr<RoutineReadScope> routine_read_scope;            // 26
    std::optional<std::string> team_agent;                           // 33
    std::optional<std::filesystem::path> workspace_root;             // 37
    bool read_budget = false;                                        // 39
    bool code_backup = false;                                        // 40
    // Services of other subsystems.
    OwnerCheckFn owner_check;  // empty: owner-checked tools are not available
    std::function<bool(std::string_view agent_id)> team_read_only;
    std::function<Result<std::string>(std::string_view model_id)> delegation_binding;
    // Raised once a browser title wait is prepared: its disclosure goes to the
    // run's current provider, so every later model call must still go there.
    std::shared_ptr<std::atomic<bool>> disclosure_recipient;
};

// The prepared call that travels from the prepare road through the approval
// wait to the execute road.
struct Prepared {
    Variant variant = Variant::DriverHandled;
    std::string tool;
    std::unique_ptr<PreparedAction> action;
};

struct PolicyPrepared {
    Prepared prepared;
    // A reserved desktop-sequence step and its grant (opted-in desktop sequences only).
    std::optional<std::pair<native_global_policy::desktop_sequence::Attempt, native_global_policy::NativePolicyGrant>>
        continuation;
    native_global_policy::NativePolicyGrant grant;
};

struct PreparedToolCall {
    PolicyPrepared call;
    Json summary;  // the approval card
};

// Reads the primary display or current window after giving the user three
// seconds to bring the target forward: {"localOnly", "dataUrl", "width",
// "height", "identity", ...}. Bounded by the deadline and the cancel flag.
using ObserveScreenFn = std::function<Result<Json>(const CancelFlag& cancel, MonoTime deadline)>;
// Prepares the selected vision backend without inference and without sending
// anything; it must stop soon once the cancel flag is raised.
using PrepareObservationRuntimeFn = std::function<Status(const CancelFlag& cancel, MonoTime deadline)>;

struct ExecuteContext {
    bool execution_started = false;                    // written by every call
    std::optional<MonoTime> deadline;                  // set by the worker when it wants
    MonoTime run_deadline{};
    std::function<Status()> boundary_check;
    native_agent_core::RunRef run;                     // required
    std::optional<std::string> team_agent;
    std::function<bool(std::string_view agent_id)> team_read_only;
    // Records a change of the team agent's running task; its text ends the call.
    std::function<Status(std::string_view agent_id)> team_record_change;
    std::filesystem::path storage_root;
    std::optional<native_action_resources::Lease> held_lease;  // written
    std::shared_ptr<const ExecutionOrigin> origin;     // required
    std::function<Status()> verify_launch_guard;       // present when a workflow launched the run
    Result<HostModel> model = base::fail("Native model binding missing");
    std::function<Status()> verify_notes_pin;
    std::function<Status()> verify_history_pin;
    bool continuation_marker = false;
    Result<std::shared_ptr<const native_global_policy::NativeRunPolicy>> policy =
        base::fail("Native run policy missing");
    Result<std::string> start_binding = base::fail("Start-of-run provider binding missing");
    std::function<Result<std::filesystem::path>(std::string_view word)> resolve_folder;
    std::function<void(Json event)> emit_event;
    // Drops the browser snapshots before a catch-all effect.
    std::function<void()> invalidate_browser_snapshots;
    std::shared_ptr<native_agent_tools::process::RunJobs> jobs;  // make_run_jobs
    std::shared_ptr<CreatedResults> created_results;  // the run's created-file catalog, when it keeps one
    OwnerCheckFn owner_check;
    std::function<Result<std::string>(std::string_view model_id)> delegation_binding;
    // The worker's one-shot clipboard write: (write grant, expected model,
    // expected provider binding, text, deadline) to its result.
    std::function<Result<Json>(const native_global_policy::NativePolicyGrant&, std::string_view, std::string_view,
                               std::string, MonoTime)>
        clipboard_write;
    // Builds the callbacks handed to the tool of one call (core/tools/tool_callbacks.hpp),
    // from the call's grant, the run id and the call's deadline; empty: none.
    std::function<std::unique_ptr<ToolCallbacks>(const PolicyPrepared& call, std::string_view run_id,
                                                 MonoTime deadline)>
        tool_callbacks;
    // Builds the performers and notices of one call from its grant (empty: none).
    std::function<std::unique_ptr<ToolPerformers>(const native_global_policy::NativePolicyGrant& grant,
                                                  std::string_view run_id)>
        make_performers;
    // The desktop continuation after an accepted desktop request; an empty
    // screen reader stops every continuation, an empty backend preparation
    // means there is nothing to prepare.
    ObserveScreenFn observe_screen;
    PrepareObservationRuntimeFn prepare_observation_runtime;
    std::optional<native_agent_image::ImageInput> request_images;
};

// The background-job table of a run (owner: the run id; the stop probe reads the run's cancel flag).
std::shared_ptr<native_agent_tools::process::RunJobs> make_run_jobs(const native_agent_core::RunRef& run);

namespace run_worker {

Result<PreparedToolCall> prepare_tool_call(PrepareContext& context, std::string_view name, const Json& args,
                                           std::string_view run_id);

Result<Json> execute_tool_call(ExecuteContext& context, PolicyPrepared call, std::string_view run_id,
                               const CancelFlag& cancel, MonoTime deadline);

}  // namespace run_worker

}  // namespace native_agent
