#pragma once
// Inside the worker: the run's emitter state, the model input and model call
// of one turn, and the system prompt pieces. Other features use api/worker.hpp.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poisonable.hpp"
#include "features/policy/api/scope_grants.hpp"
#include "features/worker/api/worker.hpp"
#include "features/worker/scopes.hpp"

namespace native_agent::worker {

inline constexpr std::string_view kEventName = "tavlinor://native-agent";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kHistoryFailed =
    "Native history could not be saved; existing records were preserved.";
inline constexpr std::string_view kMemoryOnly =
    "Task/file scope is memory-only: this run is not saved to history and cannot be automatically continued or "
    "re-sent in another run. Start a new request and review files again.";
inline constexpr std::string_view kAnswerCheckTimedOut = "Answer check timed out";
inline constexpr std::string_view kStoppedAfterFailure =
    "Native task stopped after a non-retryable tool failure; inspect the retained result before any new request.";

// The run's cancel flag as the providers take it (shares the run's lifetime).
std::shared_ptr<std::atomic<bool>> run_cancel_flag(const RunRef& run);

// Straight to the main window, not recorded.
void emit_direct(const platform::shell::App& app, const Json& event);

struct ToolAction {
    std::string action_id;
    std::string tool;
    Json args;
    bool succeeded = false;
};

// The emitter of one worker run (shared with the driver's sink and the tools).
struct Emitter {
    platform::shell::App app;
    types::StoragePaths paths;
    RunRef run;
    std::optional<Json> origin;
    std::optional<std::string> api_key;
    bool history_enabled = false;
    std::shared_ptr<std::atomic<bool>> history_failed = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<base::Poisonable<std::vector<ToolAction>>> log =
        std::make_shared<base::Poisonable<std::vector<ToolAction>>>();

    void emit_event(Json event) const;
    // The driver's event sink: stop_after_failure for failed desktop-text,
    // desktop-press, desktop-scroll and capture-prepare results (any tool in
    // workflow-step mode), which also drops "assistant" events.
    void driver_event_sink(Json event, bool workflow_step, std::atomic<bool>& stop_after_failure) const;
    void emit_desktop_notice(std::string_view phase) const;
    void emit_capture_pending_notice() const;
    void emit_child_status(Json payload) const;
    // (tool, args, succeeded) of every action, in order; empty when the log is unusable.
    std::vector<ToolAction> snapshot_tool_actions() const;
};

// Turns the provider's accumulated stream text into chunks.
class ChunkSplitter {
public:
    std::string next(const std::string& accumulated);

private:
    std::string seen_;
};

// What one turn's model input and call need from the run pass.
struct TurnContext {
    platform::shell::App app;
    types::StoragePaths paths;
    RunRef run;
    SessionRef session;
    const NativeExecutionOrigin* origin = nullptr;
    const std::optional<native_workflow_commands::LaunchGuard>* launch_guard = nullptr;
    Result<HostPolicyModel> host_model = base::fail(std::string());
    const native_agent_attachments::Documents* attachments = nullptr;
    const std::optional<native_agent_image::ImageInput>* images = nullptr;
    const std::optional<native_profile_context::Context>* profile = nullptr;
    std::size_t history_count = 0;
    std::vector<Json> workflow_results;
    std::string request_text;
    bool coding_model = false;
    bool cluster_big_model = false;
    base::MonoTime deadline{};
    std::atomic<bool>* stop_after_failure = nullptr;
    // The pass's pre-step check (clipboard grant, stop after failure, boundary).
    std::function<Status()> pre_step;
    // The model-dispatch re-check for an expected provider binding (or none),
    // handed to the provider when the pass holds a scope grant (`scoped`) or
    // the call expects a binding.
    std::function<Status(const std::optional<std::string>& expected)> dispatch_check;
    bool scoped = false;
    // The provider binding recorded in the pass's clipboard grant.
    std::optional<std::string> clipboard_binding;
    // The pass's task-file and routine-read grants and what their identities
    // are computed from: re-checked once the session is held, since the wait
    // for it may outlast the approval or the binding it rests on.
    std::shared_ptr<native_task_scope_host::supported::Grant> task;
    std::shared_ptr<native_routine_read_scope::Grant> routine;
    IdentityInputs ids;
    // Raised by the prepare router for a browser title wait; from then on
    // every model call must go to the run's delegation binding.
    std::shared_ptr<std::atomic<bool>> disclosure_recipient;
    Result<std::string> delegation = base::fail(std::string("Start-of-run provider binding missing"));
};

Status check_before_step(const TurnContext& ctx);
// `request_model_reply`: the checks, the completed model input, the call, the closing checks.
Result<Json> request_model_reply(const TurnContext& ctx, const Json& conversation);
// `call_model_on_session`: one call on the run's session with its streamed events.
// `expected`: the provider binding the per-turn input requires (the
// disclosure recipient), or none.
Result<Json> call_model_on_session(const TurnContext& ctx, std::vector<Json> input, bool answer_check,
                                   const std::optional<std::string>& expected = std::nullopt);

// The provider binding a call must still go to: the clipboard grant's, the
// per-turn input's (`expected`), the task-file grant's, the routine-read
// grant's, the launch guard's, then the origin's; none when none has one.
std::optional<std::string> expected_provider_binding(const TurnContext& ctx,
                                                     const std::optional<std::string>& expected);

std::optional<std::string> reply_text(const Json& reply);

}  // namespace native_agent::worker

namespace native_agent {
using worker::reply_text;
using worker::run_cancel_flag;
}  // namespace native_agent
