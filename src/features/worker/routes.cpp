// The tool routers as the driver's prepare and execute hooks of one run pass.

#include "features/tools/api/routers.hpp"

#include <algorithm>

#include "features/media/api/credentials.hpp"
#include "features/worker/routes.hpp"
#include "features/worker/tool_callbacks.hpp"
#include "features/worker/tool_performers.hpp"

namespace native_agent::worker {

namespace {

// The run's origin as the routers read it.
class OriginView final : public native_agent::ExecutionOrigin {
public:
    explicit OriginView(const NativeExecutionOrigin& origin) : origin_(origin) {}
    Status verify(const std::filesystem::path&) const override { return origin_.verify(paths_); }
    std::optional<Json> label() const override { return origin_.label(); }
    native_global_policy::NativeMainActor* direct_main_actor() const override {
        return origin_.is_direct_main() ? origin_.actor.get() : nullptr;
    }
    types::StoragePaths paths_;

private:
    const NativeExecutionOrigin& origin_;
};

Result<native_agent::HostModel> host_model(const Result<HostPolicyModel>& binding, const types::StoragePaths& paths) {
    if (!binding) return base::fail(binding.error());
    native_agent::HostModel m;
    m.model_id = binding->label;
    m.local = !binding->cloud;
    auto bound = *binding;
    m.verify = [bound, paths](const std::filesystem::path&) { return bound.verify(paths); };
    return m;
}

native_task_scope_host::Binding task_binding(const std::vector<std::string>& id) {
    return {{id.at(0), id.at(1), id.at(2), id.at(3)}};
}
native_routine_read_scope::Binding routine_binding(const std::vector<std::string>& id) {
    return {{id.at(0), id.at(1), id.at(2)}};
}

// One operation of the task-file scope, prepared and executed through the grant.
class TaskStep final : public native_agent::PreparedAction {
public:
    TaskStep(const RouteInputs& in, native_task_scope_host::Prepared step)
        : grant_(in.task_grant), identity_(in.task_identity), run_(in.run), workspace_(in.workspace),
          step_(std::move(step)) {}
    Json summary() const override { return step_.summary(); }
    native_action_resources::Scope scope() const override {
        return native_action_resources::Scope::directory(workspace_);
    }
    bool reads_only() const override { return step_.tool == "workspace_read"; }
    Result<Json> execute(const native_agent::ExecCall& call) && override {
        auto id = TRY(identity_());
        return grant_->execute(std::move(step_), task_binding(id), *call.cancel, call.deadline,
                               native_task_scope::recovery_notes_of(run_));
    }
    const native_task_scope_host::Prepared& step() const { return step_; }

private:
    std::shared_ptr<native_task_scope_host::supported::Grant> grant_;
    std::function<Result<std::vector<std::string>>()> identity_;
    RunRef run_;
    std::string workspace_;
    native_task_scope_host::Prepared step_;
};

class TaskScopeRoute final : public native_agent::TaskFileScope {
public:
    explicit TaskScopeRoute(const RouteInputs& in) : in_(in) {}
    Result<std::unique_ptr<native_agent::PreparedAction>> prepare(std::string_view tool, const Json& args,
                                                                 std::string_view, const native_agent::CancelFlag& cancel,
                                                                 native_agent::MonoTime run_deadline) override {
        auto id = TRY(in_.task_identity());
        auto step = TRY(in_.task_grant->prepare(std::string(tool), args, task_binding(id), *cancel, run_deadline));
        return std::unique_ptr<native_agent::PreparedAction>(std::make_unique<TaskStep>(in_, std::move(step)));
    }

private:
    RouteInputs in_;
};

// A read of an approved Documents/Downloads file, released through the grant.
class RoutineStep final : public native_agent::PreparedAction {
public:
    RoutineStep(const RouteInputs& in, native_external_read::RoutineSnapshot fresh)
        : grant_(in.routine_grant), identity_(in.routine_identity), fresh_(std::move(fresh)) {}
    Json summary() const override { return fresh_.summary(); }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::empty(); }
    bool reads_only() const override { return true; }
    Result<Json> execute(const native_agent::ExecCall& call) && override {
        auto id = TRY(identity_());
        return grant_->release(routine_binding(id), fresh_, *call.cancel, call.deadline);
    }
    const native_external_read::RoutineSnapshot& fresh() const { return fresh_; }

private:
    std::shared_ptr<native_routine_read_scope::Grant> grant_;
    std::function<Result<std::vector<std::string>>()> identity_;
    native_external_read::RoutineSnapshot fresh_;
};

class RoutineScopeRoute final : public native_agent::RoutineReadScope {
public:
    explicit RoutineScopeRoute(const RouteInputs& in) : in_(in) {}
    Result<Json> resolve_index(const Json& args) const override { return in_.routine_grant->resolve_index(args); }
    Result<std::unique_ptr<native_agent::PreparedAction>> prepare(const Json& args, std::string_view run_id,
                                                                 const native_agent::RunView& run) override {
        auto parsed = TRY(native_external_read::arguments(args));
        auto folder = TRY(run.resolve_folder(parsed.folder));
        auto fresh = TRY(native_external_read::RoutineSnapshot::prepare(folder.string(), run_id, args, *run.cancel(),
                                                                       run.module_deadline()));
        return std::unique_ptr<native_agent::PreparedAction>(std::make_unique<RoutineStep>(in_, std::move(fresh)));
    }

private:
    RouteInputs in_;
};

// The receipt the driver consumes right before a scoped step runs: for this
// run only, once.
class ScopeApproval final : public native_agent_core::ScopedApprovalReceipt {
public:
    ScopeApproval(std::string run_id, std::string nonce, native_task_scope_host::ScopeReceipt receipt, bool routine)
        : run_id_(std::move(run_id)), nonce_(std::move(nonce)), receipt_(std::move(receipt)),
          stale_(routine ? kRoutineStale : kTaskStale) {}
    Status consume(std::string_view run_id, const std::atomic<bool>& cancel, base::MonoTime deadline) override {
        if (used_ || run_id != run_id_) return base::fail(std::string(stale_));
        used_ = true;
        return std::move(receipt_).consume(nonce_, cancel, deadline);
    }

private:
    static constexpr std::string_view kTaskStale = "Task scope receipt stale or consumed";
    static constexpr std::string_view kRoutineStale = "Routine receipt invalid/expired/cancelled";
    std::string run_id_;
    std::string nonce_;
    native_task_scope_host::ScopeReceipt receipt_;
    std::string_view stale_;
    bool used_ = false;
};

constexpr std::string_view kRoutineGrantAbsent = "Routine grant absent";
constexpr std::string_view kTaskGrantAbsent = "Task grant absent";
constexpr std::string_view kTaskAlreadyIssued = "Task operation already issued";
constexpr std::string_view kRoutineOutOfScope =
    "Routine scope changed, out of scope, exhausted, expired or cancelled; no reused approval";

// A read of a Documents/Downloads file under the routine grant, with the
// grant held from the first test to the receipt.
Result<native_agent_core::ReceiptPtr> routine_receipt(const RouteInputs& in, const RoutineStep& read,
                                                      const std::atomic<bool>& cancel, base::MonoTime deadline) {
    if (!in.routine_grant) return base::fail(std::string(kRoutineGrantAbsent));
    auto id = TRY(in.routine_identity());
    const auto current = routine_binding(id);
    auto grant = in.routine_grant->lock();
    const auto expiry = std::min(deadline, grant.expiry());
    const native_external_read::RoutineSnapshot* covering = nullptr;
    for (const auto& snapshot : grant.snapshots())
        if (snapshot.matches(read.fresh())) {
            covering = &snapshot;
            break;
        }
    if (grant.spent() || !(grant.binding() == current) || cancel.load() || base::clock().mono() >= expiry ||
        grant.reads_left() == 0 || !covering) {
        grant.mark_spent();
        return base::fail(std::string(kRoutineOutOfScope));
    }
    TRY(grant.verify(current, cancel, deadline));
    if (auto fresh = covering->revalidate(cancel, expiry); !fresh) {
        grant.mark_spent();
        return base::fail(fresh.error());
    }
    grant.take_read();
    native_routine_read_scope::Receipt receipt{in.routine_grant->nonce(), expiry};
    return native_agent_core::ReceiptPtr(std::make_unique<ScopeApproval>(
        id.at(0), in.routine_grant->nonce(), native_task_scope_host::ScopeReceipt(std::move(receipt)), true));
}

// One operation of the task-file grant: at most one receipt.
Result<native_agent_core::ReceiptPtr> task_receipt(const RouteInputs& in, const TaskStep& task,
                                                   const std::atomic<bool>& cancel, base::MonoTime deadline) {
    if (!in.task_grant) return base::fail(std::string(kTaskGrantAbsent));
    auto id = TRY(in.task_identity());
    auto& grant = *in.task_grant;
    TRY(grant.verify(task_binding(id), cancel, deadline));
    auto issued = grant.issue(task.step());
    if (!issued) return base::fail(std::string(kTaskAlreadyIssued));
    issued->deadline = std::min(deadline, grant.deadline());
    return native_agent_core::ReceiptPtr(std::make_unique<ScopeApproval>(
        id.at(0), grant.nonce(), native_task_scope_host::ScopeReceipt(std::move(*issued)), false));
}

}  // namespace

namespace run_worker_detail {

Result<native_agent_core::ReceiptPtr> scoped_receipt_check(const RouteInputs& in,
                                                          const native_agent_core::PreparedCall& call,
                                                          const std::atomic<bool>& cancel, std::string_view run_id,
                                                          base::MonoTime deadline) {
    auto state = std::static_pointer_cast<native_agent::PolicyPrepared>(call.state);
    if (!state) return native_agent_core::ReceiptPtr{};
    TRY(state->grant.verify_execution(run_id));
    const auto* action = state->prepared.action.get();
    if (const auto* read = dynamic_cast<const RoutineStep*>(action)) return routine_receipt(in, *read, cancel, deadline);
    if (const auto* task = dynamic_cast<const TaskStep*>(action)) return task_receipt(in, *task, cancel, deadline);
    return native_agent_core::ReceiptPtr{};
}

}  // namespace run_worker_detail

// The launch's owner checks over this run and its origin; the actor of a
// direct main run on success.
native_agent::OwnerCheckFn owner_checks(const RouteInputs& in) {
    return [run = in.run, origin = in.origin](native_agent::OwnerCheck kind, bool workflow,
                                              bool continuation) -> Result<native_global_policy::NativeMainActor*> {
        TRY(verify_run_owner(kind, *run, *origin, workflow, continuation));
        return origin->is_direct_main() ? origin->actor.get() : nullptr;
    };
}

// What every tool call's callbacks read of this pass.
std::shared_ptr<const run_worker::PassCallbackValues> callback_values(const RouteInputs& in) {
    auto values = std::make_shared<run_worker::PassCallbackValues>();
    values->run = in.run;
    values->paths = in.paths;
    values->host_model = in.binding;
    values->delegation = in.start_binding;
    values->origin = in.origin;
    values->launch_guard = static_cast<bool>(in.launch_guard_verify);
    values->previous_run = in.previous_run_id.has_value();
    values->policy = in.policy;
    values->policy_error = in.policy_error;
    if (in.images) values->images = *in.images;
    values->music_key = native_music_credentials::os::load;
    values->video_key = native_video_credentials::os::load;
    return values;
}

RouterHooks make_router_hooks(const RouteInputs& in) {
    auto origin = std::make_shared<OriginView>(*in.origin);
    origin->paths_ = in.paths;
    auto policy = in.policy ? Result<std::shared_ptr<const native_global_policy::NativeRunPolicy>>(in.policy)
                            : Result<std::shared_ptr<const native_global_policy::NativeRunPolicy>>(
                                  base::fail(in.policy_error));
    auto prepare = std::make_shared<native_agent::PrepareContext>();
    prepare->boundary_check = in.boundary_check;
    prepare->origin = origin;
    prepare->storage_root = in.paths.root;
    if (in.launch_guard_verify) prepare->verify_launch_guard = in.launch_guard_verify;
    prepare->workflow_sequence = in.workflow_sequence;
    prepare->model = host_model(in.binding, in.paths);
    prepare->run = in.run;
    prepare->previous_run_id = in.previous_run_id;
    prepare->policy = policy;
    prepare->start_binding = in.start_binding;
    prepare->run_deadline = in.deadline;
    prepare->workspace_root = std::filesystem::path(in.workspace);
    auto paths = in.paths;
    prepare->delegation_binding = [paths](std::string_view model) { return delegation_binding(paths, model); };
    prepare->disclosure_recipient = in.disclosure_recipient;
    if (in.task_grant && in.task_identity) prepare->task_file_scope = std::make_shared<TaskScopeRoute>(in);
    if (in.routine_grant && in.routine_identity) prepare->routine_read_scope = std::make_shared<RoutineScopeRoute>(in);
    std::function<Result<std::filesystem::path>(std::string_view)> folder;
    if (in.user_folder)
        folder = [user_folder = in.user_folder](std::string_view word) -> Result<std::filesystem::path> {
            return std::filesystem::path(TRY(user_folder(word)));
        };
    prepare->resolve_folder = folder;
    prepare->owner_check = owner_checks(in);

    auto execute = std::make_shared<native_agent::ExecuteContext>();
    execute->run_deadline = in.deadline;
    execute->boundary_check = in.boundary_check;
    execute->run = in.run;
    execute->storage_root = in.paths.root;
    execute->origin = origin;
    if (in.launch_guard_verify) execute->verify_launch_guard = in.launch_guard_verify;
    execute->model = prepare->model;
    execute->continuation_marker = in.previous_run_id.has_value();
    execute->policy = policy;
    execute->start_binding = in.start_binding;
    execute->emit_event = in.emit;
    execute->jobs = native_agent::make_run_jobs(in.run);
    execute->created_results = in.created_results;
    execute->resolve_folder = folder;
    execute->delegation_binding = prepare->delegation_binding;
    if (in.images) execute->request_images = *in.images;  // an approved observation joins the request's own images
    execute->clipboard_write = [app = in.app, run = in.run, lease = in.lease](
                                   const native_global_policy::NativePolicyGrant& grant, std::string_view model,
                                   std::string_view binding, std::string text, base::MonoTime deadline) {
        return execute_model_clipboard_write(app, run, lease, grant, model, binding, std::move(text), deadline);
    };
    execute->owner_check = prepare->owner_check;
    execute->tool_callbacks = run_worker::tool_callbacks_builder(callback_values(in));
    if (auto performers = in.performers)
        execute->make_performers = [performers](const native_global_policy::NativePolicyGrant& grant,
                                                std::string_view run_id) {
            return make_tool_performers(performers, grant, run_id);
        };

    RouterHooks hooks;
    hooks.prepare = [prepare](std::string_view tool, const Json& args,
                              std::string_view run_id) -> Result<native_agent_core::PreparedCall> {
        auto prepared = TRY(native_agent::run_worker::prepare_tool_call(*prepare, tool, args, run_id));
        auto state = std::make_shared<native_agent::PolicyPrepared>(std::move(prepared.call));
        return native_agent_core::PreparedCall{state, std::move(prepared.summary)};
    };
    auto executed = in.executed_action;
    auto run = in.run;
    hooks.execute = [execute, executed, run](native_agent_core::PreparedCall& call, std::string_view run_id,
                                             const std::atomic<bool>&, base::MonoTime deadline) -> Result<Json> {
        auto state = std::static_pointer_cast<native_agent::PolicyPrepared>(call.state);
        if (!state) return base::fail("Native prepared action missing");
        auto result = native_agent::run_worker::execute_tool_call(
            *execute, std::move(*state), run_id, std::shared_ptr<std::atomic<bool>>(run, &run->cancel_requested),
            deadline);
        call.state.reset();
        if (execute->execution_started) executed->store(true);
        return result;
    };
    auto inputs = std::make_shared<RouteInputs>(in);
    hooks.receipt = [inputs](const native_agent_core::PreparedCall& call, const std::atomic<bool>& cancel,
                             std::string_view run_id, base::MonoTime deadline) {
        return run_worker_detail::scoped_receipt_check(*inputs, call, cancel, run_id, deadline);
    };
    return hooks;
}

}  // namespace native_agent::worker
