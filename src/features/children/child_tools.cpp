// The arms of "sessions_queue" and "sessions_collect": preparation binds the
// call to the run's model, provider binding and policy; execution queues the
// approved batch on the run's registry or collects from it.

#include "core/run/run_record.hpp"
#include "core/tools/tool_family.hpp"
#include "features/children/api/child_batch.hpp"

namespace native_child_queue {
namespace {

class QueueAction final : public native_agent::PreparedAction {
public:
    QueueAction(Prepared call, RunChildren children) : call_(std::move(call)), children_(std::move(children)) {}
    Json summary() const override { return call_.summary(); }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::empty(); }
    bool reads_only() const override { return call_.kind == Kind::collect; }
    Result<Json> execute(const native_agent::ExecCall&) && override {
        const char* tool = call_.kind == Kind::collect ? "sessions_collect" : "sessions_queue";
        auto parent = children_.parent.lock();
        if (!parent || !children_.registry) return base::fail(native_agent::not_available(tool));
        auto verify = [verify = children_.verify_context, call = call_]() -> Status {
            return verify ? verify(call) : base::ok();
        };
        if (call_.kind == Kind::collect)
            return children_.registry->collect(call_, parent->cancel_requested, children_.run_deadline, verify);
        // A tools-mode child runs in the tool-mode child pool, which this build does not have.
        if (call_.tools) return base::fail(native_agent::not_available(tool));
        InferenceContext inference;
        inference.verify_context = verify;
        if (children_.infer)
            inference.infer = [infer = children_.infer, call = call_](std::vector<Json> messages,
                                                                     base::MonoTime deadline,
                                                                     std::shared_ptr<std::atomic<bool>> cancel,
                                                                     const std::function<Status()>& start) {
                return infer(call, std::move(messages), deadline, std::move(cancel), start);
            };
        return children_.registry->queue(call_, parent, std::move(inference), children_.sink);
    }

private:
    Prepared call_;
    RunChildren children_;
};

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_child_call(const native_agent::ArmCall& call) {
    native_agent_core::NativeRun* run = call.run.record();
    if (!run) return base::fail(native_agent::not_available(call.tool));
    RunChildren children = run->extension<RunChildren>();
    if (!children.registry || !children.facts) return base::fail(native_agent::not_available(call.tool));
    auto facts = TRY(children.facts());
    auto prepared = TRY(Prepared::prepare(call.run_id, facts.actor_run_id, call.tool, call.args, facts.model,
                                          facts.binding, facts.policy));
    return std::unique_ptr<native_agent::PreparedAction>(
        std::make_unique<QueueAction>(std::move(prepared), std::move(children)));
}

const native_agent::FamilyRegistration kFamilies{
    [] { native_agent::register_family({native_agent::Variant::ChildQueue, &prepare_child_call}); }};

}  // namespace
}  // namespace native_child_queue
