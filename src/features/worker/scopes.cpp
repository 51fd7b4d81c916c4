// Scope identities, the pre-step check and the pass's small constructors.

#include "features/worker/scopes.hpp"

#include "core/quit/shutdown.hpp"
#include "features/worker/model_call.hpp"

namespace native_agent::worker {

bool IdentityInputs::direct_main_ingress() const {
    return run->kind == native_agent_core::RunKind::main && !launch_guard && !previous_run_id && origin &&
           origin->is_direct_main();
}

namespace {

bool shutting_down() {
    return native_shutdown::CONTROL.quitting() || native_child_queue::EXIT_UNCERTAIN.load();
}

// Locks the lease only for its check; a poisoned lock gives the lease message.
Status verify_lease(const IdentityInputs& in) {
    if (!in.lease) return base::fail(std::string(kSharedLeaseUnavailable));
    auto guard = in.lease->lock();
    if (!guard) return base::fail(std::string(kSharedLeaseUnavailable));
    if (!**guard) return base::fail(std::string(kSharedLeaseUnavailable));
    return (**guard)->verify_native_run();
}

Result<const HostPolicyModel*> verified_model(const IdentityInputs& in) {
    TRY(in.origin->verify(in.paths));
    if (!in.host_model) return base::fail(in.host_model.error());
    TRY(in.host_model->verify(in.paths));
    return &*in.host_model;
}

Result<const native_global_policy::NativeRunPolicy*> loaded_policy(const IdentityInputs& in) {
    if (!in.policy) return base::fail(in.policy_error);
    return in.policy.get();
}

Status granted(const native_global_policy::NativeRunPolicy& policy, std::string_view run_id, std::string_view tool) {
    auto grant = TRY(policy.for_tool(run_id, tool));
    return grant.verify_execution(run_id);
}

}  // namespace



}  // namespace native_agent::worker

namespace native_agent::run_worker {
using namespace native_agent::worker;


Result<ScopeIdentity> routine_scope_identity(const IdentityInputs& in) {
    if (!in.direct_main_ingress()) return base::fail(std::string(kRoutineDirectMainOnly));
    TRY(native_agent_core::check_execute_boundary(*in.run, in.deadline));
    const HostPolicyModel* model = TRY(verified_model(in));
    const auto* policy = TRY(loaded_policy(in));
    TRY(granted(*policy, in.run->id, "workspace_read"));
    auto binding = TRY(delegation_binding(in.paths, model->label));
    auto fingerprint = TRY(native_global_policy::review_fingerprint(in.paths.root.string()));
    return ScopeIdentity{in.run->id, std::move(binding), std::move(fingerprint)};
}

Result<ScopeIdentity> task_scope_identity(const IdentityInputs& in) {
    if (!in.direct_main_ingress() || !in.origin->has_direct_proof())
        return base::fail(std::string(kTaskScopeDirectMain));
    if (shutting_down()) return base::fail(std::string(kShutdownEndsTaskScope));
    TRY(verify_lease(in));
    TRY(native_agent_core::check_execute_boundary(*in.run, in.deadline));
    const HostPolicyModel* model = TRY(verified_model(in));
    const auto* policy = TRY(loaded_policy(in));
    for (std::string_view tool : {"workspace_create", "workspace_read", "workspace_edit_original_content"})
        TRY(granted(*policy, in.run->id, tool));
    auto binding = TRY(delegation_binding(in.paths, model->label));
    auto fingerprint = TRY(native_global_policy::review_fingerprint(in.paths.root.string()));
    return ScopeIdentity{in.run->id, std::move(binding), model->label, std::move(fingerprint)};
}

Result<ScopeIdentity> clipboard_scope_identity(const IdentityInputs& in) {
    if (!in.direct_main_ingress() || !in.origin->has_direct_proof())
        return base::fail(std::string(kClipboardDirectMain));
    TRY(verify_lease(in));
    TRY(native_agent_core::check_execute_boundary(*in.run, in.deadline));
    if (shutting_down()) return base::fail(std::string(kShutdownEndsClipboard));
    const HostPolicyModel* model = TRY(verified_model(in));
    TRY(loaded_policy(in));
    if (!in.origin->actor) return base::fail(std::string(kClipboardDirectMain));
    std::optional<std::string> cloud_label = model->cloud ? std::optional<std::string>(model->label) : std::nullopt;
    TRY(native_global_policy::NativeRunPolicy::load_for_direct_main(in.paths.root.string(), in.run->id, cloud_label,
                                                                    *in.origin->actor, *in.origin->proof));
    auto binding = TRY(delegation_binding(in.paths, model->label));
    auto fingerprint = TRY(native_global_policy::review_fingerprint(in.paths.root.string()));
    return ScopeIdentity{model->label, std::move(binding), std::move(fingerprint)};
}

Status check_before_step(native_clipboard_run::Grant* clipboard, const IdentityInputs& in,
                         const std::atomic<bool>& stop_after_failure, const native_agent_core::NativeRun& run, base::MonoTime deadline) {
    if (clipboard) {
        auto identity = TRY(clipboard_scope_identity(in));
        TRY(clipboard->verify(run.id, native_clipboard_run::Binding{identity[0], identity[1], identity[2]},
                              run.cancel_requested));
    }
    if (stop_after_failure.load()) return base::fail(std::string(kStoppedAfterFailure));
    return native_agent_core::check_execute_boundary(run, deadline);
}

bool run_cancelled(const native_agent_core::NativeRun& run) { return run.cancel_requested.load(); }

std::optional<native_created_file_reveal::Catalog> new_reveal_catalog(const native_agent_core::NativeRun& run,
                                                                      const Result<std::string>& binding) {
    if (!binding) return std::nullopt;
    auto catalog = native_created_file_reveal::Catalog::create(run.id, *binding);
    if (!catalog) return std::nullopt;
    return std::move(*catalog);
}

Result<native_agent_core::schema::Registry> build_schema_registry(
    bool coding_model, const Result<std::vector<native_agent_core::schema::Family>>& entries) {
    if (!entries) return base::fail(entries.error());
    auto registry = TRY(native_agent_core::schema::Registry::create(*entries));
    if (!coding_model) return registry;
    auto coding = TRY(registry.for_sub_agent({"read", "write", "edit", "command", "process", "grep", "glob", "agent"}));
    return std::move(coding.first);
}

std::string path_error_text(const std::string& error) { return error; }

}  // namespace run_worker
