// The tool routers as the driver's prepare and execute hooks of one run pass.

#include "features/tools/api/routers.hpp"
#include "features/worker/routes.hpp"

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

}  // namespace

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
    return hooks;
}

}  // namespace native_agent::worker
