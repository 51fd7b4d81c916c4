#include "features/tools/local_review_checks.hpp"

namespace native_agent::local_review {

Status recheck(ExecuteContext& ctx, const PolicyPrepared& call, std::string_view run_id, MonoTime deadline,
               const RecheckTexts& texts) {
    TRY(native_agent_core::check_execute_boundary(*ctx.run, deadline));
    if (!ctx.owner_check) return base::fail(not_available(call.prepared.tool));
    const bool workflow = static_cast<bool>(ctx.verify_launch_guard);
    TRY(ctx.owner_check(texts.owner, workflow, ctx.continuation_marker));
    if (call.continuation) {
        TRY(ctx.owner_check(OwnerCheck::semantic, workflow, ctx.continuation_marker));
        TRY(call.continuation->second.verify_execution(run_id));
    }
    TRY(call.grant.verify_execution(run_id));
    if (!ctx.model) return base::fail(ctx.model.error());
    if (ctx.model->verify) TRY(ctx.model->verify(ctx.storage_root));
    if (!ctx.delegation_binding) return base::fail(std::string(texts.provider_changed));
    auto binding = TRY(ctx.delegation_binding(ctx.model->model_id));
    if (!ctx.start_binding || binding != *ctx.start_binding) return base::fail(std::string(texts.provider_changed));
    return base::ok();
}

}  // namespace native_agent::local_review
