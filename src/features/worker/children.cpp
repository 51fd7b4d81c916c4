// The worker's side of the child queue.

#include "features/worker/children.hpp"

#include "core/quit/shutdown.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/providers/api/agent_provider_infer.hpp"

namespace native_agent::worker {

native_child_queue::RegistryRef lend_children(const types::StoragePaths& paths, const RunRef& run,
                                              const NativeExecutionOrigin& origin,
                                              const Result<HostPolicyModel>& binding, const SessionRef& session,
                                              const Emitter& emitter) {
    using native_child_queue::Prepared;
    auto registry = native_child_queue::Registry::create(run->id);
    auto& children = run->extension<native_child_queue::RunChildren>();
    children.registry = registry;
    children.parent = run;
    const std::string actor = origin.is_direct_main() && origin.actor ? origin.actor->run_id() : std::string();
    const Result<std::string> label = binding ? Result<std::string>(binding->label) : base::fail(binding.error());
    children.facts = [paths, actor, label]() -> Result<native_child_queue::RunChildren::Facts> {
        if (!label) return base::fail(label.error());
        auto bound = TRY(delegation_binding(paths, *label));
        auto policy = TRY(native_global_policy::review_fingerprint(paths.root.string()));
        return native_child_queue::RunChildren::Facts{actor, *label, std::move(bound), std::move(policy)};
    };
    std::weak_ptr<native_agent_core::NativeRun> weak = run;
    children.verify_context = [paths, weak](const Prepared& call) -> Status {
        auto parent = weak.lock();
        auto check = launch_hooks().child_context;
        if (!parent || !check) return base::fail(std::string("Parent ended/cancelled"));
        return check(paths, *parent, call.model, call.binding, call.policy);
    };
    children.infer = [paths, session](const Prepared& call, std::vector<Json> messages, base::MonoTime wait_deadline,
                                      std::shared_ptr<std::atomic<bool>> cancel,
                                      const std::function<Status()>& start) -> Result<Json> {
        auto permit = TRY(session->acquire(wait_deadline, *cancel));
        TRY(start());
        native_agent_provider::InferenceRequest request;
        request.paths = paths;
        request.messages = std::move(messages);
        request.cancel = std::move(cancel);
        request.expected_model = call.model;
        request.expected_provider = call.binding;
        return native_agent_provider::infer_native_agent_with_expected_provider(std::move(request), *permit);
    };
    children.sink = [emitter](Json payload) { emitter.emit_child_status(std::move(payload)); };
    return registry;
}

std::optional<std::string> end_children(native_child_queue::Registry& registry, const Emitter& emitter) {
    std::optional<std::string> failure;
    if (!registry.stop_and_join()) {
        native_child_queue::EXIT_UNCERTAIN.store(true);
        failure = std::string(kChildShutdown);
    }
    // The run's record no longer lends the queue (its sink holds the record itself).
    emitter.run->extension<native_child_queue::RunChildren>() = native_child_queue::RunChildren{};
    Json snapshot = registry.terminal_snapshot();
    if (!snapshot["results"].empty()) emitter.emit_event(emitter.run->event("child_results", std::move(snapshot)));
    return failure;
}

}  // namespace native_agent::worker
