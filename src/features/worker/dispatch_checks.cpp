// The model-dispatch, capture and observation re-checks.

#include "features/worker/dispatch_checks.hpp"

namespace native_agent::run_worker {

namespace {

Status host_model_now(const IdentityInputs& ids) {
    if (!ids.host_model) return base::fail(ids.host_model.error());
    return ids.host_model->verify(ids.paths);
}

Status origin_owner(OwnerCheck which, const IdentityInputs& ids) {
    if (!ids.origin) return base::fail(std::string("Native run ownership unavailable"));
    return verify_run_owner(which, *ids.run, *ids.origin, ids.launch_guard, ids.previous_run_id.has_value());
}

}  // namespace

Status model_dispatch_check(const EffectInputs& in) {
    const IdentityInputs& ids = in.ids;
    const auto& run = *ids.run;
    if (in.clipboard) {
        auto id = TRY(clipboard_scope_identity(ids));
        TRY(in.clipboard->verify(run.id, native_clipboard_run::Binding{id[0], id[1], id[2]}, run.cancel_requested));
    }
    if (in.task) {
        auto id = TRY(task_scope_identity(ids));
        TRY(in.task->verify(native_task_scope_host::Binding{{id[0], id[1], id[2], id[3]}}, run.cancel_requested,
                            in.deadline));
    }
    if (in.routine) {
        auto id = TRY(routine_scope_identity(ids));
        TRY(in.routine->verify(native_routine_read_scope::Binding{{id[0], id[1], id[2]}}, run.cancel_requested,
                               in.deadline));
    }
    if (!in.expected_binding) return base::ok();
    TRY(native_agent_core::check_execute_boundary(run, in.deadline));
    TRY(origin_owner(OwnerCheck::workflow_create, ids));
    if (!ids.policy) return base::fail(ids.policy_error);
    auto browser = TRY(ids.policy->for_tool(run.id, "browser"));
    TRY(browser.verify_execution(run.id));
    TRY(host_model_now(ids));
    auto now = TRY(delegation_binding(ids.paths, ids.host_model->label));
    if (now != *in.expected_binding) return base::fail(std::string(kWaitResultRecipientChanged));
    return base::ok();
}

Status capture_effect_check(const EffectInputs& in, const native_global_policy::NativePolicyGrant& grant) {
    TRY(origin_owner(OwnerCheck::capture, in.ids));
    TRY(host_model_now(in.ids));
    return grant.verify_execution(in.ids.run->id);
}

Status capture_effect_check(const ToolCallContext& call) {
    const auto& pass = *call.pass;
    EffectInputs in;
    in.ids.run = pass.run;
    in.ids.origin = pass.origin;
    in.ids.launch_guard = pass.launch_guard;
    if (pass.previous_run) in.ids.previous_run_id = std::string();  // only its presence is read
    in.ids.paths = pass.paths;
    in.ids.host_model = pass.host_model;
    in.deadline = call.step_deadline;
    return capture_effect_check(in, call.grant);
}

Status observation_effect_check(const EffectInputs& in, const native_global_policy::NativePolicyGrant* first,
                                const native_global_policy::NativePolicyGrant& second, std::string_view model_label,
                                std::string_view approved_binding) {
    const auto& run = *in.ids.run;
    TRY(native_agent_core::check_execute_boundary(run, in.deadline));
    TRY(origin_owner(OwnerCheck::semantic, in.ids));
    if (first) TRY(first->verify_execution(run.id));
    TRY(host_model_now(in.ids));
    TRY(second.verify_execution(run.id));
    auto now = TRY(delegation_binding(in.ids.paths, model_label));
    if (now != approved_binding) return base::fail(std::string(kObservationProviderChanged));
    return base::ok();
}

}  // namespace native_agent::run_worker
