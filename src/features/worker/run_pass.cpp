// The run pass: scopes, per-pass stores, notices, budget, limits, the driver.

#include "features/worker/run_pass.hpp"

#include "features/browser_bridge/api/turn_snapshots.hpp"
#include "features/checks/api/byte_budget.hpp"
#include "features/children/api/child_batch.hpp"
#include "features/clipboard/api/clipboard_review.hpp"
#include "features/driver/api/driver.hpp"
#include "features/policy/api/scope_grants.hpp"
#include "features/policy/api/scope_review.hpp"
#include "features/providers/api/agent_provider_budget.hpp"
#include "features/tools/api/routers.hpp"
#include "features/workflows/api/sequence.hpp"
#include "features/worker/dispatch_checks.hpp"
#include "features/worker/routes.hpp"
#include "features/worker/tool_performers.hpp"

namespace native_agent::worker {

namespace {

using native_agent_core::RunKind;

std::string task_notice(std::size_t files) {
    return "PRIVATE TASK FILE SCOPE: only ordered indices 0.." + std::to_string(files - 1) +
           " (the local preview order) of exact initially absent app-owned files. "
           "workspace_create:{taskIndex,content}; workspace_read:{taskIndex}; "
           "workspace_edit_original_content:{taskIndex,old_text,new_text} unique exact edit. No paths or other keys. "
           "These three operations have initial scope consent, still require current policy/recipient checks. All "
           "other tools denied in this run. No new authority from this metadata.";
}

std::string routine_notice(std::size_t files) {
    return "This direct Main run has a privately approved exact workspace_read scope containing " +
           std::to_string(files) +
           " files. After workspace_read schema activation, the sole alternate arguments {scopeIndex: integer} select "
           "approved indices 0 through " +
           std::to_string(files - 1) +
           ". Do not mix any other keys. Metadata grants no new permission; unknown/changed sources abort. No file "
           "paths or contents are disclosed by this metadata.";
}

bool names_any(const native_agent_core::schema::Family& entry, std::initializer_list<std::string_view> tools) {
    for (const auto& name : entry.names)
        for (auto tool : tools)
            if (name == tool) return true;
    return false;
}

native_routine_read_scope::Binding routine_binding(const ScopeIdentity& id) { return {{id[0], id[1], id[2]}}; }
native_task_scope_host::Binding task_binding(const ScopeIdentity& id) { return {{id[0], id[1], id[2], id[3]}}; }

std::shared_ptr<const PerformerContext> performer_context(const PassContext& c, const RunRef& run, bool launch_guard) {
    auto p = std::make_shared<PerformerContext>();
    p->app = c.app;
    p->paths = c.paths;
    p->run = run;
    p->origin = c.origin;
    p->host_model = c.host_model;
    p->delegation = c.delegation;
    p->launch_guard = launch_guard;
    p->previous_run = c.previous_run_id.has_value();
    p->policy = c.policy;
    p->policy_error = c.policy_error;
    p->session = c.session;
    p->lease = c.lease;
    p->emitter = c.emitter;
    return p;
}

IdentityInputs identity_inputs(const PassContext& c, const PassRequest& r, base::MonoTime deadline) {
    IdentityInputs in;
    in.run = c.run;
    in.origin = c.origin;
    in.launch_guard = r.launch_guard.has_value();
    in.previous_run_id = c.previous_run_id;
    in.lease = c.lease;
    in.deadline = deadline;
    in.paths = c.paths;
    in.host_model = c.host_model;
    in.policy = c.policy;
    in.policy_error = c.policy_error;
    return in;
}

// The notice of a task-file (routine false) or routine-read summary.
std::string recipient_label(const HostPolicyModel& model, bool routine) {
    if (model.cloud)
        return routine ? "OpenAI API / " + model.label +
                             ". This run is not saved in app history or reused in later runs. The API may retain "
                             "transmitted content under account retention settings."
                       : "OpenAI API / " + model.label +
                             "; API retention applies. No app history or automatic continuation.";
    return routine ? "Selected local model / " + model.label +
                         ". This run is not saved in app history or reused in later runs; no cloud fallback authorized."
                   : "Selected local model / " + model.label + "; no cloud fallback or app history.";
}

// The end of a pass past its per-pass stores, once, also on an early failure.
struct PassCleanup {
    std::string run_id;
    std::shared_ptr<native_github_drafts::RunDrafts>* drafts;
    bool done = false;
    void operator()() {
        if (done) return;
        done = true;
        drafts->reset();
        native_browser_extension::clear_turn_snapshots(run_id);
        native_browser_screen::clear_turn_snapshot(run_id);
    }
    ~PassCleanup() { (*this)(); }
};

}  // namespace



}  // namespace native_agent::worker

namespace native_agent::run_worker {
using namespace native_agent::worker;


void emit_workflow_event(native_agent_core::NativeRun& run, const Emitter& emitter, Json fields) {
    emitter.emit_event(run.event("workflow", std::move(fields)));
}

Result<std::string> run_native_pass(const PassContext& c, PassRequest r, PassProbe* probe) {
    const RunRef& run = c.run;
    // 1. Deadline.
    base::MonoTime deadline = r.deadline ? *r.deadline : base::clock().mono() + kPassDeadline;
    std::string message = std::move(r.message);

    // The grants made so far; everything else of the pass is created below.
    std::optional<native_clipboard_run::Grant> clipboard;
    std::shared_ptr<native_task_scope_host::supported::Grant> task;
    std::shared_ptr<native_routine_read_scope::Grant> routine;

    // 2. Clipboard run.
    if (native_agent_core::clipboard_requested(*run)) {
        if (!c.host_model) return base::fail(c.host_model.error());
        std::string disclosure =
            c.host_model->cloud
                ? "OpenAI API " + c.cloud_endpoint + " / " + c.host_model->label +
                      ". API retention and usage charges apply."
                : "Selected local model " + c.host_model->label + " only; no cloud fallback";
        auto in = identity_inputs(c, r, deadline);
        native_clipboard_run::BindingFn binding = [in]() -> Result<native_clipboard_run::Binding> {
            auto id = TRY(native_agent::run_worker::clipboard_scope_identity(in));
            return native_clipboard_run::Binding{id[0], id[1], id[2]};
        };
        auto grant = TRY(native_clipboard_run::prepare(run->id, message, disclosure, run->cancel_requested, deadline,
                                                       binding, *run));
        message = grant.message;
        deadline = grant.deadline;
        clipboard = std::move(grant);
    }
    const IdentityInputs ids = identity_inputs(c, r, deadline);

    // 3. Task-file scope.
    if (run->kind == RunKind::main) {
        auto names = TRY(native_agent_core::take_task_scope_request(*run));
        if (names) {
            auto identity = TRY(native_agent::run_worker::task_scope_identity(ids));
            auto preview = TRY(native_task_scope_host::supported::Preview::create(c.workspace, *names, message,
                                                                                  task_binding(identity), deadline));
            if (!c.host_model) return base::fail(c.host_model.error());
            Json summary = preview.summary(recipient_label(*c.host_model, false));
            auto nonce = summary.find("nonce");
            if (nonce == summary.end() || !nonce->is_string()) return base::fail(std::string(kTaskNonceAbsent));
            if (!TRY(native_agent_core::review_task_scope(*run, summary, deadline)))
                return base::fail(std::string(kTaskScopeDeclined));
            auto again = TRY(native_agent::run_worker::task_scope_identity(ids));
            task = std::make_shared<native_task_scope_host::supported::Grant>(
                TRY(std::move(preview).approve(nonce->get<std::string>(), task_binding(again), run->cancel_requested)));
        }
    }

    // 4. Routine-read scope.
    if (run->kind == RunKind::main) {
        auto items = TRY(native_agent_core::take_routine_request(*run));
        if (items) {
            auto identity = TRY(native_agent::run_worker::routine_scope_identity(ids));
            std::vector<native_external_read::RoutineSnapshot> snapshots;
            for (const auto& item : *items) {
                auto parsed = TRY(native_external_read::arguments(item));
                if (!c.user_folder) return base::fail(std::string("Folder facility unavailable"));
                auto folder = c.user_folder(parsed.folder);
                if (!folder) return base::fail(native_agent::run_worker::path_error_text(folder.error()));
                snapshots.push_back(TRY(native_external_read::RoutineSnapshot::prepare(*folder, run->id, item,
                                                                                     run->cancel_requested, deadline)));
            }
            auto preview = TRY(native_routine_read_scope::Preview::create(routine_binding(identity), std::move(snapshots),
                                                                          kRoutineMaxReads, deadline));
            if (!c.host_model) return base::fail(c.host_model.error());
            Json summary = preview.summary(recipient_label(*c.host_model, true));
            auto nonce = summary.find("nonce");
            if (nonce == summary.end() || !nonce->is_string()) return base::fail(std::string(kRoutineNonceMissing));
            if (!TRY(native_agent_core::review_routine_read(*run, summary, deadline)))
                return base::fail(std::string(kRoutineScopeDeclined));
            auto again = TRY(native_agent::run_worker::routine_scope_identity(ids));
            routine = std::make_shared<native_routine_read_scope::Grant>(TRY(
                std::move(preview).approve(nonce->get<std::string>(), routine_binding(again), run->cancel_requested)));
        }
    }

    // 5. Per-pass stores. The job table and the held resource lease live in
    // the routers' contexts, made below and dropped with the driver's hooks.
    auto stop_after_failure = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<native_created_file_reveal::CatalogCell> catalog;
    if (run->kind == RunKind::main && !r.launch_guard && !c.previous_run_id && !task && !routine && c.origin &&
        c.origin->has_direct_proof())
        if (auto made = native_agent::run_worker::new_reveal_catalog(*run, c.delegation))
            catalog = std::make_shared<native_created_file_reveal::CatalogCell>(std::move(*made));
    auto github_drafts = std::make_shared<native_github_drafts::RunDrafts>(run->id);
    // 14, on every way out from here: the draft stores go, then the browser
    // tools' snapshots of the run; the catalogue and the grants after them.
    PassCleanup cleanup{run->id, &github_drafts};
    auto clipboard_ptr = clipboard ? &*clipboard : nullptr;
    auto pre_step = [clipboard_ptr, ids, stop_after_failure, run, deadline]() -> Status {
        return native_agent::run_worker::check_before_step(clipboard_ptr, ids, *stop_after_failure, *run, deadline);
    };

    // 6. Pre-step check.
    TRY(pre_step());

    // 7. System prompt with the scope notices.
    std::string prompt = c.system_prompt;
    if (task) prompt += "\n" + task_notice(task->names().size());
    std::optional<std::size_t> routine_files;
    if (routine) routine_files = routine->files();
    if (routine) prompt += "\n" + routine_notice(*routine_files);

    // 8. Schema entries with the notices.
    std::optional<Result<std::vector<native_agent_core::schema::Family>>> entries = c.entries;
    if (entries && *entries) {
        for (auto& entry : **entries) {
            if (routine && names_any(entry, {"workspace_read"}))
                entry.descriptor += "\n" + routine_notice(*routine_files);
            if (task && names_any(entry, {"workspace_read", "workspace_edit_original_content", "workspace_create"}))
                entry.descriptor += "\n" + task_notice(task->names().size());
        }
    }

    // 9. Byte budget.
    std::optional<std::uint64_t> budget;
    if (run->lane.get()) budget = kLaneInputBudget;
    else if (c.coding_model || c.cluster_big_model) budget = kCodingInputBudget;
    else {
        auto selected = TRY(native_agent_provider::native_agent_input_byte_budget(c.paths));
        if (selected) budget = *selected;
    }
    std::vector<Json> earlier = r.workflow_step ? std::vector<Json>{} : std::move(r.earlier);
    if (budget) {
        std::vector<Json> provisional;
        provisional.push_back(Json{{"role", "system"}, {"content", prompt}});
        for (const auto& m : earlier) provisional.push_back(m);
        provisional.push_back(Json{{"role", "user"}, {"content", message}});
        const bool attached = c.attachments && !c.attachments->items().empty();
        std::vector<Json> with_documents = provisional;
        if (c.attachments) with_documents = TRY(c.attachments->for_provider(std::move(with_documents), earlier.size()));
        std::size_t index = earlier.size() + 1 + (attached ? 1 : 0);
        native_profile_context::Context none;
        const auto& profile = (c.profile && *c.profile) ? **c.profile : none;
        budget = TRY(profile.reserve_budget(provisional, std::move(with_documents), index, *budget));
        if (r.workflow_step) {
            auto charge = TRY(native_agent_core::message_byte_charge(Json(r.workflow_results)));
            if (charge > *budget) return base::fail(std::string(kWorkflowResultsOverBudget));
            *budget -= charge;
        }
    }

    // 10. Pre-step check again.
    TRY(pre_step());

    // 11. Limits.
    native_agent_core::RunLimits limits;
    limits.max_steps = native_agent_core::kMainRunSteps;
    limits.approval_window = kToolStepTime;
    auto now = base::clock().mono();
    limits.remaining = deadline > now ? deadline - now : base::Duration::zero();

    // 12. Schema registry.
    std::optional<native_agent_core::schema::Registry> registry;
    if (entries) {
        if (!*entries) return base::fail(entries->error());
        registry = TRY(native_agent::run_worker::build_schema_registry(c.coding_model, *entries));
    }

    if (probe) *probe = PassProbe{budget, prompt, message, deadline};

    // 13. The driver.
    TurnContext turn;
    turn.app = c.app;
    turn.paths = c.paths;
    turn.run = run;
    turn.session = c.session;
    turn.origin = c.origin;
    turn.launch_guard = &r.launch_guard;
    turn.host_model = c.host_model;
    turn.attachments = c.attachments;
    turn.images = c.images;
    turn.profile = c.profile;
    turn.history_count = earlier.size();
    turn.workflow_results = r.workflow_results;
    turn.request_text = message;
    turn.coding_model = c.coding_model;
    turn.cluster_big_model = c.cluster_big_model;
    turn.deadline = deadline;
    turn.stop_after_failure = stop_after_failure.get();
    turn.pre_step = pre_step;
    // The model-dispatch re-check and what it is bound to.
    auto disclosure = std::make_shared<std::atomic<bool>>(false);
    turn.disclosure_recipient = disclosure;
    turn.delegation = c.delegation;
    turn.scoped = clipboard || task || routine;
    if (clipboard) turn.clipboard_binding = clipboard->binding[1];
    turn.task = task;
    turn.routine = routine;
    turn.ids = ids;
    EffectInputs effects;
    effects.ids = ids;
    effects.deadline = deadline;
    effects.clipboard = clipboard_ptr;
    effects.task = task;
    effects.routine = routine;
    turn.dispatch_check = [effects](const std::optional<std::string>& expected) {
        EffectInputs now = effects;
        now.expected_binding = expected;
        return native_agent::run_worker::model_dispatch_check(now);
    };

    native_agent_core::DriverInput input;
    input.run = run;
    input.request = message;
    input.system_prompt = prompt;
    input.conversation = Json(earlier);
    input.input_byte_budget = budget;
    input.limits = limits;
    input.schema_registry = std::move(registry);
    input.hooks.model = [&turn](const Json& messages, const std::atomic<bool>&) {
        return request_model_reply(turn, messages);
    };
    const bool workflow_step = r.workflow_step;
    const Emitter* emitter = c.emitter;
    input.hooks.event = [emitter, workflow_step, stop_after_failure](Json event) {
        if (emitter) emitter->driver_event_sink(std::move(event), workflow_step, *stop_after_failure);
    };
    RouteInputs routes;
    routes.app = c.app;
    routes.lease = c.lease;
    routes.paths = c.paths;
    routes.workspace = c.workspace;
    routes.run = run;
    routes.origin = c.origin;
    routes.binding = c.host_model;
    routes.policy = c.policy;
    routes.policy_error = c.policy_error;
    routes.start_binding = c.delegation;
    routes.previous_run_id = c.previous_run_id;
    if (r.launch_guard) {
        auto guard_copy = *r.launch_guard;
        auto guard_paths = c.paths;
        routes.launch_guard_verify = [guard_copy, guard_paths] { return guard_copy.verify(guard_paths); };
    }
    routes.workflow_sequence = workflow_step;
    routes.deadline = deadline;
    run->extension<native_child_queue::RunChildren>().run_deadline = deadline;
    routes.boundary_check = pre_step;
    routes.emit = [emitter](Json event) {
        if (emitter) emitter->emit_event(std::move(event));
    };
    routes.executed_action = c.executed_action;
    routes.task_grant = task;
    routes.routine_grant = routine;
    routes.task_identity = [ids] { return native_agent::run_worker::task_scope_identity(ids); };
    routes.routine_identity = [ids] { return native_agent::run_worker::routine_scope_identity(ids); };
    routes.user_folder = c.user_folder;
    routes.disclosure_recipient = disclosure;
    routes.github_drafts = github_drafts;
    routes.images = c.images;
    routes.performers = performer_context(c, run, r.launch_guard.has_value());
    routes.created_results = catalog;
    auto router_hooks = make_router_hooks(routes);
    input.hooks.prepare = std::move(router_hooks.prepare);
    input.hooks.execute = std::move(router_hooks.execute);
    input.hooks.receipt = std::move(router_hooks.receipt);
    input.hooks.helper_plan = c.helper_plan;
    input.guardrail_checker = c.guardrail_checker;
    auto outcome = native_agent_core::drive_native_run_with_scoped_receipts(std::move(input));

    // 14. Clean-up: the routers' stores went with the driver's hooks; then the
    // draft stores and browser snapshots, the catalogue and the grants.
    cleanup();
    catalog.reset();
    routine.reset();
    task.reset();
    clipboard.reset();
    return outcome;
}

Result<std::string> run_workflow_sequence(const PassContext& c, const native_workflow_commands::LaunchGuard& guard) {
    const RunRef& run = c.run;
    TRY(guard.verify(c.paths));
    const auto& steps = guard.execution_steps();
    const auto deadline = base::clock().mono() + kPassDeadline;
    auto watchdog = TRY(native_workflow_sequence::DeadlineWatchdog::start(run, deadline));
    if (c.emitter)
        c.emitter->emit_event(run->event(
            "workflow_sequence", Json{{"total", steps.size()}, {"mode", "reviewed_original_requests"}}));
    native_workflow_sequence::SequenceContext sequence;
    sequence.guard = guard;
    sequence.paths = c.paths;
    sequence.emit = [&c](native_agent_core::NativeRun& on, Json fields) {
        if (c.emitter) emit_workflow_event(on, *c.emitter, std::move(fields));
    };
    sequence.run_step = [&c](const std::string& request, const native_workflow_commands::LaunchGuard& step_guard,
                             std::vector<Json> extra, base::MonoTime step_deadline) {
        PassRequest step;
        step.message = request;
        step.launch_guard = step_guard;
        step.workflow_results = std::move(extra);
        step.deadline = step_deadline;
        step.workflow_step = true;
        return run_native_pass(c, std::move(step));
    };
    auto text = native_workflow_sequence::execute(steps, run->cancel_requested, deadline, sequence, *run);
    watchdog.reset();
    if (!text) return base::fail(text.error());
    TRY(native_agent_core::check_execute_boundary(*run, deadline));
    TRY(guard.verify(c.paths));
    if (c.emitter) c.emitter->emit_event(run->event("assistant", Json{{"text", *text}}));
    return text;
}

}  // namespace run_worker
