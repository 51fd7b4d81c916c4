// The prepare and execute roads: the common checks every tool call passes in
// a fixed order, around the family arms that the owning features attach.

#include "features/tools/api/routers.hpp"

#include <algorithm>
#include <array>

#include "features/clipboard/api/clipboard_review.hpp"
#include "features/tools/api/review_disclosures.hpp"
#include "features/tools/clipboard_write_tool.hpp"
#include "features/tools/original_document_tool.hpp"
#include "features/tools/process.hpp"

namespace native_agent {

namespace gp = native_global_policy;
using native_action_resources::Scope;

namespace {

constexpr std::chrono::seconds kModuleWindow{10};
constexpr std::string_view kWaitRecipientChanged = "Wait disclosure recipient changed; new approval required";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool clipboard_restricted(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kNames = {"skill_run", "skill_run_prepare", "schedule_once",
                                                              "workflow_create", "workflow_run_prepare"};
    return starts_with(name, "sessions_") || std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// A browser action that waits for a condition on the page ("wait_text",
// "wait_url", "wait_selector", "wait_title", "wait_title_contains").
bool browser_wait_action(const Json& args) {
    if (!args.is_object()) return false;
    auto action = args.find("action");
    return action != args.end() && action->is_string() && starts_with(action->get<std::string>(), "wait_");
}

bool task_file_tool(std::string_view name) {
    return name == "workspace_read" || name == "workspace_edit_original_content" || name == "workspace_create";
}

// The arms that refuse any "taskIndex" key through their own argument rules.
bool skips_task_index(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kNames = {"open_existing_document", "copy_selected_text",
                                                              "reveal_existing_file", "reveal_created_file",
                                                              "window_focus", "clipboard_write"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The five claim tools whose preparation may reserve a desktop-sequence step.
bool continues_sequence(std::string_view name) {
    return name == "open_existing_document" || name == "copy_selected_text" || name == "reveal_existing_file" ||
           name == "reveal_created_file" || name == "clipboard_write";
}

// Step 9 for the tools with a dedicated grant: the owner check, then the
// policy operation of that name.
Result<gp::NativePolicyGrant> dedicated_grant(const PrepareContext& ctx, const ToolRow& row, std::string_view tool,
                                              const gp::NativeRunPolicy& policy, std::string_view run_id) {
    if (!ctx.owner_check) return base::fail(not_available(tool));
    // The checks of workflow_create, the child queue and the media, speech,
    // calendar and schedule tools take only the workflow flag.
    const bool workflow = static_cast<bool>(ctx.verify_launch_guard);
    const bool single_flag = row.run_class == RunClass::main;
    const bool continuation = single_flag ? false : ctx.previous_run_id.has_value();
    gp::NativeMainActor* actor = TRY(ctx.owner_check(row.owner, workflow, continuation));
    if (row.grant == GrantKind::tool) return policy.for_tool(run_id, tool);
    if (!actor) return base::fail(not_available(tool));
    auto need = [&](auto* permit) -> Result<std::remove_pointer_t<decltype(permit)>*> {
        if (!permit) return base::fail(not_available(tool));
        return permit;
    };
    switch (row.grant) {
        case GrantKind::tool: return policy.for_tool(run_id, tool);
        case GrantKind::original_document: return policy.for_original_document(run_id, *actor);
        case GrantKind::existing_reveal: return policy.for_existing_reveal(run_id, *actor);
        case GrantKind::created_reveal: return policy.for_created_reveal(run_id, *actor);
        case GrantKind::window_focus: return policy.for_window_focus(run_id, *actor);
        case GrantKind::selected_text_copy: return policy.for_selected_text_copy(run_id, *actor);
        case GrantKind::clipboard_write: return policy.for_clipboard_write(run_id, *actor);
        case GrantKind::capture: return policy.for_capture(run_id, actor->capture_permit());
        case GrantKind::document_viewer: return policy.for_document_viewer(run_id, actor->capture_permit());
        case GrantKind::desktop_press: return policy.for_desktop_press(run_id, *TRY(need(actor->desktop_permit())));
        case GrantKind::desktop_click: return policy.for_desktop_click(run_id, *TRY(need(actor->click_permit())));
        case GrantKind::desktop_text: return policy.for_desktop_text(run_id, *TRY(need(actor->text_permit())));
        case GrantKind::desktop_scroll: return policy.for_desktop_scroll(run_id, *TRY(need(actor->scroll_permit())));
        case GrantKind::semantic: return policy.for_semantic(run_id, *TRY(need(actor->semantic_permit())));
        case GrantKind::skill_run: return policy.for_skill_run(run_id, *actor);
        case GrantKind::skill_handoff: return policy.for_skill_handoff(run_id, *actor);
        case GrantKind::workflow: return policy.for_workflow(run_id, *actor);
        case GrantKind::workflow_handoff: return policy.for_workflow_handoff(run_id, *actor);
        case GrantKind::child_queue: return policy.for_child_queue(run_id, *actor, tool);
        case GrantKind::schedule: return policy.for_schedule(run_id, *actor);
        case GrantKind::tts: return policy.for_tts(run_id, *actor, tool);
        case GrantKind::calendar: return policy.for_calendar(run_id, *actor, tool);
        case GrantKind::image: return policy.for_image(run_id, *actor);
        case GrantKind::image_edit: return policy.for_image_edit(run_id, *actor);
        case GrantKind::video: return policy.for_video(run_id, *actor);
        case GrantKind::music: return policy.for_music(run_id, *actor);
    }
    return base::fail(not_available(tool));
}

class PrepareView final : public RunView {
public:
    PrepareView(const PrepareContext& ctx, std::string_view run_id) : ctx_(ctx), run_id_(run_id) {
        cancel_ = std::shared_ptr<std::atomic<bool>>(ctx.run, &ctx.run->cancel_requested);
    }
    const CancelFlag& cancel() const override { return cancel_; }
    MonoTime now() const override { return base::mono_now(); }
    MonoTime run_deadline() const override { return ctx_.run_deadline; }
    MonoTime module_deadline() const override { return std::min(now() + kModuleWindow, ctx_.run_deadline); }
    const std::filesystem::path& storage_root() const override { return ctx_.storage_root; }
    Result<std::filesystem::path> resolve_folder(std::string_view word) const override {
        if (!ctx_.resolve_folder) return base::fail("Host folder unavailable");
        return ctx_.resolve_folder(word);
    }
    const std::optional<std::filesystem::path>& workspace_root() const override { return ctx_.workspace_root; }
    std::optional<std::uint64_t> read_budget() const override {
        return ctx_.read_budget ? std::optional<std::uint64_t>(512) : std::nullopt;
    }
    bool code_backup() const override { return ctx_.code_backup; }
    bool continuation() const override { return ctx_.previous_run_id.has_value(); }
    bool workflow_launched() const override { return static_cast<bool>(ctx_.verify_launch_guard); }
    bool direct_main() const override { return ctx_.origin->direct_main_actor() != nullptr; }
    Status verify_tool_grant(std::string_view tool) const override {
        if (!ctx_.policy) return base::fail(ctx_.policy.error());
        auto grant = TRY((*ctx_.policy)->for_tool(run_id_, tool));
        return grant.verify_execution(run_id_);
    }
    Result<ModelRecipient> model_recipient(std::string_view local_endpoint) const override {
        if (!ctx_.model) return base::fail(ctx_.model.error());
        if (ctx_.model->verify) TRY(ctx_.model->verify(ctx_.storage_root));
        return ModelRecipient{ctx_.model->model_id, ctx_.model->local,
                              ctx_.model->local ? std::string(local_endpoint) : ctx_.model->cloud_endpoint};
    }
    native_agent_core::NativeRun* record() const override { return ctx_.run.get(); }

private:
    const PrepareContext& ctx_;
    std::string_view run_id_;
    CancelFlag cancel_;
};

Json recipient_object(const ModelRecipient& recipient) {
    return Json{{"model", recipient.model},
                {"provider", recipient.local ? "local model (this device)" : "OpenAI API"},
                {"endpoint", recipient.endpoint}};
}

Status run_boundary(const std::function<Status()>& check) {
    if (check) return check();
    return base::ok();
}

class RunExecView final : public ExecView {
public:
    RunExecView(const ExecuteContext& ctx, const ToolCallbacks* callbacks, ToolPerformers* performers)
        : ctx_(ctx), callbacks_(callbacks), performers_(performers) {}
    const std::filesystem::path& storage_root() const override { return ctx_.storage_root; }
    Result<std::filesystem::path> resolve_folder(std::string_view word) const override {
        if (!ctx_.resolve_folder) return base::fail("Host folder unavailable");
        return ctx_.resolve_folder(word);
    }
    native_agent_tools::process::RunJobs* jobs() const override { return ctx_.jobs.get(); }
    const ToolCallbacks* callbacks() const override { return callbacks_; }
    ToolPerformers* performers() const override { return performers_; }
    CreatedResults* created_results() const override { return ctx_.created_results.get(); }

private:
    const ExecuteContext& ctx_;
    const ToolCallbacks* callbacks_;
    ToolPerformers* performers_;
};

}  // namespace

std::shared_ptr<native_agent_tools::process::RunJobs> make_run_jobs(const native_agent_core::RunRef& run) {
    std::weak_ptr<native_agent_core::NativeRun> weak = run;
    return std::make_shared<native_agent_tools::process::RunJobs>(run->id, [weak] {
        auto run = weak.lock();
        return !run || run->cancel_requested.load();
    });
}

namespace run_worker {

Result<PreparedToolCall> prepare_tool_call(PrepareContext& ctx, std::string_view name, const Json& args,
                                           std::string_view run_id) {
    register_all_tool_families();
    // A name outside the table goes to the built-in preparation, which refuses it.
    static constexpr ToolRow kUnknown{"", Variant::NativeTool, RunClass::any, OwnerCheck::none, GrantKind::tool};
    const ToolRow* found = find_row(name);
    const ToolRow& row = found ? *found : kUnknown;

    // Common entry checks.
    if (ctx.verify_history_pin) TRY(ctx.verify_history_pin());
    TRY(run_boundary(ctx.boundary_check));
    TRY(ctx.origin->verify(ctx.storage_root));
    if (ctx.verify_launch_guard) TRY(ctx.verify_launch_guard());
    if (!ctx.model) return base::fail(ctx.model.error());
    if (ctx.model->verify) TRY(ctx.model->verify(ctx.storage_root));
    if (ctx.verify_launch_guard && ctx.workflow_sequence) {
        const bool background = args.is_object() && args.contains("background") && args["background"] != false;
        if (name == "process" || (name == "command" && background))
            return base::fail(std::string(kWorkflowSequenceText));
    }
    if (native_agent_core::clipboard_requested(*ctx.run) && clipboard_restricted(name))
        return base::fail(std::string(kClipboardInputText));
    if (ctx.task_file_scope && !task_file_tool(name)) return base::fail(std::string(kTaskFileScopeText));

    // Grant.
    if (!ctx.policy) return base::fail(ctx.policy.error());
    const gp::NativeRunPolicy& policy = **ctx.policy;
    gp::NativePolicyGrant grant = row.grant == GrantKind::tool && row.owner == OwnerCheck::none
                                      ? TRY(policy.for_tool(run_id, name))
                                      : TRY(dedicated_grant(ctx, row, name, policy, run_id));

    // Preparation.
    PrepareView view(ctx, run_id);
    Prepared prepared;
    prepared.tool = std::string(name);
    if (ctx.task_file_scope) {
        prepared.variant = Variant::TaskScope;
        prepared.action = TRY(ctx.task_file_scope->prepare(name, args, run_id, view.cancel(), ctx.run_deadline));
    } else {
        if (!skips_task_index(name) && args.is_object() && args.contains("taskIndex"))
            return base::fail(std::string(kTaskIndexText));
        Variant variant = row.variant == Variant::DriverHandled ? Variant::NativeTool : row.variant;
        const Json* used = &args;
        Json resolved;
        if (variant == Variant::Read) {
            if (args.is_object() && args.contains("scopeIndex")) {
                if (!ctx.routine_read_scope) return base::fail(std::string(kScopeIndexText));
                resolved = TRY(ctx.routine_read_scope->resolve_index(args));
                used = &resolved;
            }
            TRY(view.verify_tool_grant("workspace_read"));
            if (ctx.routine_read_scope) variant = Variant::RoutineRead;
        }
        if (variant == Variant::RoutineRead) {
            prepared.action = TRY(ctx.routine_read_scope->prepare(*used, run_id, view));
        } else if (variant == Variant::ClipboardWrite) {
            prepared.action = TRY(clipboard_write_tool::prepare(ctx, *used, run_id));
        } else if (variant == Variant::OriginalDocument) {
            prepared.action = TRY(original_document_tool::prepare(ctx, *used));
        } else {
            PrepareArm arm = family_arm(variant);
            if (!arm) return base::fail(not_available(name));
            prepared.action = TRY(arm(ArmCall{name, *used, run_id, view}));
        }
        prepared.variant = variant;
    }
    Json summary = prepared.action->summary();
    if (!summary.is_object()) summary = Json::object();
    if (row.card == CardAddition::model_recipient) {
        // The user sees who receives the result before approving.
        auto recipient = TRY(view.model_recipient(kLocalLoopbackEndpoint));
        summary["modelResultRecipient"] = recipient_object(recipient);
        summary["modelResultDisclosure"] = std::string(kModelResultDisclosure);
    }
    if (row.card == CardAddition::desktop_sequence) {
        // An opted-in sequence shows its limits: each action is reviewed afresh
        // and a failed attempt still counts.
        gp::NativeMainActor* actor = ctx.origin->direct_main_actor();
        if (actor && actor->desktop_sequence_opted_in()) {
            summary["desktopSequence"] = desktop_sequence_review_summary(actor->desktop_action_limit());
            summary["oneAttemptPerRun"] = false;
        }
    }
    if (row.card == CardAddition::browser_wait && browser_wait_action(args)) {
        // The model was verified above; the recipient must still be the one bound at the start.
        if (!ctx.delegation_binding) return base::fail(std::string(kWaitRecipientChanged));
        const std::string fresh = TRY(ctx.delegation_binding(ctx.model->model_id));
        if (!ctx.start_binding) return base::fail(ctx.start_binding.error());
        if (fresh != *ctx.start_binding) return base::fail(std::string(kWaitRecipientChanged));
        Json disclosure = browser_wait_disclosure(ctx.model->model_id, !ctx.model->local);
        describe_wait_condition(disclosure, args["action"].get<std::string>());
        summary["recipientDisclosure"] = std::move(disclosure);
        if (ctx.disclosure_recipient) ctx.disclosure_recipient->store(true);
    }

    // Common completion.
    if (!prepared.action->reads_only() && ctx.team_agent && ctx.team_read_only &&
        ctx.team_read_only(*ctx.team_agent))
        return base::fail(std::string(kTeamReadOnlyText));
    if (auto label = ctx.origin->label()) summary["origin"] = std::move(*label);
    TRY(run_boundary(ctx.boundary_check));
    std::optional<std::pair<gp::desktop_sequence::Attempt, gp::NativePolicyGrant>> continuation;
    if (continues_sequence(name)) {
        gp::NativeMainActor* actor = ctx.origin->direct_main_actor();
        if (actor && actor->desktop_sequence_opted_in()) {
            if (!ctx.owner_check) return base::fail(not_available(name));
            TRY(ctx.owner_check(OwnerCheck::semantic, static_cast<bool>(ctx.verify_launch_guard),
                                ctx.previous_run_id.has_value()));
            auto* permit = actor->semantic_permit();
            if (!permit) return base::fail(not_available(name));
            auto sequence_grant = TRY(policy.for_semantic(run_id, *permit));
            TRY(sequence_grant.verify_execution(run_id));
            auto attempt = TRY(permit->reserve(run_id));
            continuation.emplace(std::move(attempt), std::move(sequence_grant));
        }
    }
    summary["desktopSequenceContinuation"] = continuation.has_value();
    PreparedToolCall out{PolicyPrepared{std::move(prepared), std::move(continuation), std::move(grant)},
                         std::move(summary)};
    return out;
}


Result<Json> execute_tool_call(ExecuteContext& ctx, PolicyPrepared call, std::string_view run_id,
                               const CancelFlag& cancel, MonoTime deadline) {
    // The call is consumed here whatever happens: it lives in this frame only.
    MonoTime effective = std::min(deadline, ctx.run_deadline);
    if (ctx.deadline) effective = std::min(effective, *ctx.deadline);

    ctx.execution_started = true;                                          // 1
    TRY(run_boundary(ctx.boundary_check));                                 // 2
    TRY(native_agent_core::check_execute_boundary(*ctx.run, effective));   // 3
    if (!call.prepared.action) return base::fail(not_available(call.prepared.tool));
    const Scope scope = call.prepared.action->scope();                     // 4
    const bool reads_only = call.prepared.action->reads_only();
    if (!reads_only && ctx.team_agent && ctx.team_read_only && ctx.team_read_only(*ctx.team_agent))
        return base::fail(std::string(kTeamReadOnlyText));                 // 5
    if (!reads_only) ctx.run->changed_something.store(true);               // 6
    if (!reads_only && ctx.team_agent && ctx.team_record_change)           // 7
        TRY(ctx.team_record_change(*ctx.team_agent));
    std::optional<native_action_resources::Lease> lease;                   // 8
    if (!ctx.held_lease) lease = TRY(native_action_resources::acquire(scope, cancel, effective));
    TRY(ctx.origin->verify(ctx.storage_root));                             // 9
    if (ctx.verify_launch_guard) TRY(ctx.verify_launch_guard());           // 10
    if (!ctx.model) return base::fail(ctx.model.error());                  // 11
    if (ctx.model->verify) TRY(ctx.model->verify(ctx.storage_root));
    TRY(call.grant.verify_execution(run_id));                              // 12
    TRY(native_agent_core::check_execute_boundary(*ctx.run, effective));   // 13
    if (ctx.verify_notes_pin) TRY(ctx.verify_notes_pin());                 // 14
    if (ctx.verify_history_pin) TRY(ctx.verify_history_pin());
    if (scope.is_catch_all() && ctx.invalidate_browser_snapshots) ctx.invalidate_browser_snapshots();  // 15
    if (call.continuation) {                                               // 16
        if (!ctx.owner_check) return base::fail(not_available(call.prepared.tool));
        gp::NativeMainActor* actor = TRY(ctx.owner_check(OwnerCheck::semantic,
                                                         static_cast<bool>(ctx.verify_launch_guard),
                                                         ctx.continuation_marker));
        TRY(call.continuation->second.verify_execution(run_id));
        if (!actor || !actor->semantic_permit()) return base::fail(not_available(call.prepared.tool));
        TRY(actor->semantic_permit()->consume_reserved(run_id, call.continuation->first));
    }
    if (call.prepared.variant == Variant::ClipboardWrite)                  // 17
        return clipboard_write_tool::execute(ctx, call, run_id, cancel, effective);
    if (call.prepared.variant == Variant::OriginalDocument)
        return original_document_tool::execute(ctx, call, run_id, cancel, effective);
    // The callbacks, performers and notices live for this one execution and
    // capture the call's grant.
    std::unique_ptr<ToolCallbacks> callbacks;
    if (ctx.tool_callbacks) callbacks = ctx.tool_callbacks(call, run_id, effective);
    std::unique_ptr<ToolPerformers> performers;
    if (ctx.make_performers) performers = ctx.make_performers(call.grant, run_id);
    RunExecView view(ctx, callbacks.get(), performers.get());
    auto action = std::move(call.prepared.action);
    auto result = std::move(*action).execute(ExecCall{run_id, cancel, effective, view});
    if (lease && action->keeps_lease()) {                                  // 18
        ctx.held_lease.emplace(std::move(*lease));
        lease.reset();
    }
    return result;
}

}  // namespace run_worker

}  // namespace native_agent
