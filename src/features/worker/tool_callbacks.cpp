// The effect re-checks handed to tools, built per call over the pass's values.

#include "features/worker/tool_callbacks.hpp"

#include "features/worker/dispatch_checks.hpp"

#include "core/run/run_record.hpp"
#include "core/tools/tool_family.hpp"
#include "core/vault/state.hpp"
#include "features/media/api/credentials.hpp"
#include "features/schedules_once/api/proof.hpp"

namespace native_agent::run_worker {

namespace {

namespace gp = native_global_policy;

// ---- the building blocks; each answers success or the refusal ----------

Status boundary(const ToolCallContext& c, base::MonoTime deadline) {
    return native_agent_core::check_execute_boundary(*c.pass->run, deadline);
}

Status model(const ToolCallContext& c) {
    const auto& bound = c.pass->host_model;
    if (!bound) return base::fail(bound.error());
    return bound->verify(c.pass->paths);
}

// The current binding of the bound model, which must still be the run's;
// answers it for the callers that hand it on.
Result<std::string> delegation(const ToolCallContext& c, std::string_view changed) {
    const auto& bound = c.pass->host_model;
    if (!bound) return base::fail(bound.error());
    auto current = TRY(delegation_binding(c.pass->paths, bound->label));
    if (!c.pass->delegation) return base::fail(c.pass->delegation.error());
    if (current != *c.pass->delegation) return base::fail(std::string(changed));
    return current;
}

Status grant(const ToolCallContext& c) { return c.grant.verify_execution(c.run_id); }

Status grant(const ToolCallContext& c, const Result<gp::NativePolicyGrant>& derived) {
    if (!derived) return base::fail(derived.error());
    return derived->verify_execution(c.run_id);
}

Status owner(const ToolCallContext& c, OwnerCheck check) {
    if (!c.pass->origin) return base::fail(std::string(kOwnershipUnavailable));
    return verify_run_owner(check, *c.pass->run, *c.pass->origin, c.pass->launch_guard, c.pass->previous_run);
}

Status tool_grant(const ToolCallContext& c, std::string_view tool) {
    if (!c.pass->policy) return base::fail(c.pass->policy_error);
    auto derived = TRY(c.pass->policy->for_tool(c.run_id, tool));
    return derived.verify_execution(c.run_id);
}

Result<std::string> saved_openai_key(const ToolCallContext& c, std::string_view none) {
    auto key = TRY(support::state::resolve_api_key(c.pass->paths));
    if (!key) return base::fail(std::string(none));
    return *key;
}

Result<std::string> keychain_key(const KeyLoader& load, std::string_view none) {
    if (!load) return base::fail(std::string(none));
    auto key = TRY(load());
    if (!key) return base::fail(std::string(none));
    return *key;
}

// Boundary, Model, Delegation and Grant: the head of the media and delegate checks.
Status media_head(const ToolCallContext& c, std::string_view changed) {
    TRY(boundary(c, c.step_deadline));
    TRY(model(c));
    TRY(delegation(c, changed));
    return grant(c);
}

// The actor, when the run started as a direct main request.
gp::NativeMainActor* direct_actor(const ToolCallContext& c) {
    const auto* origin = c.pass->origin;
    return origin && origin->is_direct_main() ? origin->actor.get() : nullptr;
}

class RunToolCallbacks final : public native_agent::ToolCallbacks {
public:
    explicit RunToolCallbacks(ToolCallContext context)
        : context_(std::make_shared<const ToolCallContext>(std::move(context))) {}

    Result<std::string> image_generation_effect_check() const override {
        return run_worker::image_generation_effect_check(*context_);
    }
    Result<std::string> music_effect_check() const override { return run_worker::music_effect_check(*context_); }
    Result<std::string> video_effect_check() const override { return run_worker::video_effect_check(*context_); }
    Result<ImageEditClearance> image_edit_effect_check() const override {
        return run_worker::image_edit_effect_check(*context_);
    }
    Status schedule_effect_check(std::string_view approved_model, std::string_view approved_binding) const override {
        return run_worker::schedule_effect_check(*context_, approved_model, approved_binding);
    }
    Status calendar_effect_check() const override { return run_worker::calendar_effect_check(*context_); }
    SharedEffectCheck browser_effect_check(BrowserWaits waits) const override {
        return std::make_shared<const std::function<Status()>>(
            [context = context_, waits] { return run_worker::browser_effect_check(*context, waits); });
    }
    Status desktop_click_effect_check() const override { return run_worker::desktop_click_effect_check(*context_); }
    Status delegate_effect_check() const override { return run_worker::delegate_effect_check(*context_); }
    Status semantic_effect_check() const override { return run_worker::semantic_effect_check(*context_); }
    Status semantic_tab_close_effect_check() const override {
        return run_worker::semantic_tab_close_effect_check(*context_);
    }
    Status viewer_capture_effect_check() const override { return run_worker::viewer_capture_effect_check(*context_); }
    Status capture_effect_check() const override { return run_worker::capture_effect_check(*context_); }
    SharedEffectCheck skill_step_effect_check(const SkillStepPlan& plan) const override {
        auto grants = std::make_shared<const SkillStepGrants>(skill_step_grants(*context_, plan));
        return std::make_shared<const std::function<Status()>>(
            [context = context_, grants] { return run_worker::skill_step_effect_check(*context, *grants); });
    }

private:
    // Shared with the callables handed on, which the tool may keep on its own threads.
    std::shared_ptr<const ToolCallContext> context_;
};

}  // namespace

Result<std::string> image_generation_effect_check(const ToolCallContext& c) {
    TRY(media_head(c, kImageProviderChanged));
    return saved_openai_key(c, kOpenAiKeyUnavailable);
}

Result<std::string> music_effect_check(const ToolCallContext& c) {
    TRY(media_head(c, kMusicProviderChanged));
    return keychain_key(c.pass->music_key, kMusicKeyUnavailable);
}

Result<std::string> video_effect_check(const ToolCallContext& c) {
    TRY(media_head(c, kVideoProviderChanged));
    return keychain_key(c.pass->video_key, kVideoKeyUnavailable);
}

Result<ImageEditClearance> image_edit_effect_check(const ToolCallContext& c) {
    TRY(boundary(c, c.step_deadline));
    TRY(model(c));
    // The images were consented for one model; another bound model must not receive them.
    const auto& images = c.pass->images;
    if (images && !images->model.empty() && images->model != c.pass->host_model->label)
        return base::fail(std::string(kImageConsentModelChanged));
    auto binding = TRY(delegation(c, kImageEditProviderChanged));
    TRY(grant(c));
    auto key = TRY(saved_openai_key(c, kImageEditKeyUnavailable));
    return ImageEditClearance{std::move(key), std::move(binding)};
}

Status schedule_effect_check(const ToolCallContext& c, std::string_view approved_model,
                             std::string_view approved_binding) {
    TRY(boundary(c, c.step_deadline));
    auto current = TRY(native_once_schedule_commands::model(c.pass->paths));
    if (current != approved_model) return base::fail(std::string(kScheduleProviderChanged));
    auto binding = TRY(native_once_schedule_commands::binding(c.pass->paths, current));
    if (binding != approved_binding) return base::fail(std::string(kScheduleProviderChanged));
    return grant(c);
}

Status calendar_effect_check(const ToolCallContext& c) {
    TRY(owner(c, OwnerCheck::calendar));
    TRY(model(c));
    return grant(c);
}

Status browser_effect_check(const ToolCallContext& c, const BrowserWaits& waits) {
    TRY(boundary(c, c.step_deadline));
    TRY(model(c));
    TRY(grant(c));
    if (!waits.any()) return base::ok();
    // A wait discloses the page to the model: only in a new direct main
    // request whose provider is the one bound at its start.
    TRY(delegation(c, kWaitProviderChanged));
    if (c.pass->previous_run) return base::fail(std::string(kWaitNeedsNewMain));
    TRY(owner(c, OwnerCheck::workflow_create));
    return base::ok();
}

Status desktop_click_effect_check(const ToolCallContext& c) {
    TRY(owner(c, OwnerCheck::desktop_click));
    TRY(model(c));
    TRY(delegation(c, kVisualProviderChanged));
    return grant(c);
}

Status delegate_effect_check(const ToolCallContext& c) { return media_head(c, kDelegationProviderChanged); }

Status semantic_effect_check(const ToolCallContext& c) {
    TRY(owner(c, OwnerCheck::semantic));
    TRY(model(c));
    return grant(c);
}

Status semantic_tab_close_effect_check(const ToolCallContext& c) {
    TRY(owner(c, OwnerCheck::semantic));
    TRY(model(c));
    TRY(tool_grant(c, "browser"));
    return grant(c);
}

Status viewer_capture_effect_check(const ToolCallContext& c) {
    TRY(owner(c, OwnerCheck::capture));
    TRY(model(c));
    TRY(grant(c));
    return tool_grant(c, "workspace_read");
}

SkillStepGrants skill_step_grants(const ToolCallContext& c, const SkillStepPlan& plan) {
    SkillStepGrants out;
    out.plan = plan;
    auto derive = [&](std::string_view tool) -> Result<gp::NativePolicyGrant> {
        if (!c.pass->policy) return base::fail(c.pass->policy_error);
        return c.pass->policy->grant(c.run_id, tool);
    };
    out.semantic = derive("desktop_action");
    if (plan.click_steps) out.click = derive("desktop_click");
    if (plan.scroll_steps) out.scroll = derive("desktop_scroll");
    if (plan.fresh_input) out.text = derive("desktop_text");
    return out;
}

Status skill_step_effect_check(const ToolCallContext& c, const SkillStepGrants& g) {
    TRY(owner(c, OwnerCheck::workflow_create));                              // 1
    TRY(boundary(c, g.plan.deadline));                                       // 2
    TRY(model(c));                                                           // 3
    TRY(grant(c));                                                           // 4
    TRY(grant(c, g.semantic));
    gp::NativeMainActor* actor = direct_actor(c);
    if (g.plan.drag) {                                                       // 5
        if (!actor || !actor->consents().drag || !actor->consents().pointer || !actor->click_permit())
            return base::fail(std::string(kDragOptInRequired));
    }
    if (g.click) {                                                           // 6
        auto* permit = actor ? actor->click_permit() : nullptr;
        if (!permit) return base::fail(std::string(kClickOptInRequired));
        TRY(permit->ledger()->verify_owner(c.run_id));
        TRY(grant(c, *g.click));
    }
    if (g.plan.key_steps && (!actor || !actor->consents().typed_keys))       // 7
        return base::fail(std::string(kTypedKeyOptInRequired));
    if (g.scroll) {                                                          // 8
        if (!actor) return base::fail(std::string(kDirectMainRequired));
        auto* permit = actor->scroll_permit();
        if (!permit) return base::fail(std::string(kScrollOptInRequired));
        TRY(permit->ledger()->verify_owner(c.run_id));
        TRY(grant(c, *g.scroll));
    }
    if (g.text) {                                                            // 9
        auto* permit = actor ? actor->text_permit() : nullptr;
        if (!permit) return base::fail(std::string(kInsertionConsentRequired));
        TRY(permit->verify_insertion_owner(c.run_id));
        TRY(grant(c, *g.text));
    }
    if (g.plan.opens_url) TRY(tool_grant(c, "browser"));                     // 10
    return base::ok();                                                       // 11
}

std::unique_ptr<native_agent::ToolCallbacks> tool_callbacks(ToolCallContext context) {
    return std::make_unique<RunToolCallbacks>(std::move(context));
}

decltype(native_agent::ExecuteContext::tool_callbacks) tool_callbacks_builder(
    std::shared_ptr<const PassCallbackValues> pass) {
    return [pass](const native_agent::PolicyPrepared& call, std::string_view run_id, base::MonoTime deadline) {
        return tool_callbacks(ToolCallContext{pass, call.grant, std::string(run_id), deadline});
    };
}

}  // namespace native_agent::run_worker
