#pragma once
// Inside the worker: the run pass, the last thing the worker does before the
// driver takes over (and, in its workflow-step form, one step of a reviewed
// workflow sequence). It settles the run's clipboard, task-file and
// routine-read scopes with the user, creates the per-pass stores, appends the
// scope notices, computes the input byte budget, builds the schema registry
// and the limits, and calls the driver once.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/driver/api/driver.hpp"
#include "features/worker/model_call.hpp"
#include "features/worker/scopes.hpp"

namespace native_agent::worker {

inline constexpr std::string_view kTaskNonceAbsent = "Task nonce absent";
inline constexpr std::string_view kTaskScopeDeclined = "Task scope declined; no file changes authorized";
inline constexpr std::string_view kRoutineNonceMissing = "Routine nonce missing";
inline constexpr std::string_view kRoutineScopeDeclined = "Routine scope declined; no file sent";
inline constexpr std::string_view kWorkflowResultsOverBudget =
    "Complete workflow results exceed model input budget; later step was not sent";

inline constexpr std::uint64_t kLaneInputBudget = 26'624;
inline constexpr std::uint64_t kCodingInputBudget = 30'720;
inline constexpr std::chrono::seconds kPassDeadline{1800};
inline constexpr std::chrono::seconds kToolStepTime{300};
inline constexpr std::uint8_t kRoutineMaxReads = 8;

// What the worker has settled before the pass (read by the pass itself or
// handed on to the callbacks). Lives until the worker's last pass returns.
struct PassContext {
    platform::shell::App app;
    types::StoragePaths paths;
    std::string workspace;  // the folder the worker was started with
    RunRef run;
    const NativeExecutionOrigin* origin = nullptr;
    std::optional<std::string> previous_run_id;
    std::shared_ptr<LeaseCell> lease;
    Result<HostPolicyModel> host_model = base::fail(std::string("Native model binding missing"));
    std::shared_ptr<const native_global_policy::NativeRunPolicy> policy;  // null: `policy_error`
    std::string policy_error;
    Result<std::string> delegation = base::fail(std::string("Start-of-run provider binding missing"));
    std::string system_prompt;
    std::optional<Result<std::vector<native_agent_core::schema::Family>>> entries;
    bool coding_model = false;
    bool cluster_big_model = false;
    const native_agent_attachments::Documents* attachments = nullptr;
    const std::optional<native_agent_image::ImageInput>* images = nullptr;
    const std::optional<native_profile_context::Context>* profile = nullptr;
    SessionRef session;
    const Emitter* emitter = nullptr;
    std::shared_ptr<std::atomic<bool>> executed_action = std::make_shared<std::atomic<bool>>(false);
    // The window shell's path facility: "documents" or "downloads" to a folder.
    std::function<Result<std::string>(std::string_view kind)> user_folder;
    // The cloud chat-completions endpoint the disclosures name.
    std::string cloud_endpoint;
    // The run guard's model check (empty: none) and the helper-plan note.
    native_agent_core::GuardrailChecker guardrail_checker;
    std::function<Result<std::optional<std::string>>()> helper_plan;
};

// One pass: the run's own request, or one workflow step.
struct PassRequest {
    std::string message;
    std::vector<Json> earlier;
    std::optional<native_workflow_commands::LaunchGuard> launch_guard;
    std::vector<Json> workflow_results;   // workflow steps only
    std::optional<base::MonoTime> deadline;  // none: now plus 1800 s
    bool workflow_step = false;
};

// What the pass handed the driver, for tests that look at one pass.
struct PassProbe {
    std::optional<std::uint64_t> byte_budget;
    std::string system_prompt;
    std::string message;
    base::MonoTime deadline{};
};



}  // namespace native_agent::worker

namespace native_agent::run_worker {
using namespace native_agent::worker;

Result<std::string> run_native_pass(const PassContext& context, PassRequest request, PassProbe* probe = nullptr);

// The sequence branch of the worker: the guard's steps through the workflow
// executor, each as a workflow-step pass; the run's answer or its failure.
Result<std::string> run_workflow_sequence(const PassContext& context, const native_workflow_commands::LaunchGuard& guard);

// One "workflow" run event through the worker's emitter.
void emit_workflow_event(native_agent_core::NativeRun& run, const Emitter& emitter, Json event);
}  // namespace run_worker
