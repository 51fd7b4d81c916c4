// One agent run: start (lane, history, binding, policy, prompt, guard), the
// run pass through the driver's turn loop, and the finish.

#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "core/tools/execution_admission.hpp"
#include "core/vault/state.hpp"
#include "features/clipboard/api/clipboard_review.hpp"
#include "features/driver/api/driver.hpp"
#include "features/history/api/agent_history.hpp"
#include "features/local_runtime/api/code_project.hpp"
#include "features/memory/api/memory.hpp"
#include "features/policy/api/guardrails.hpp"
#include "features/policy/api/scope_review.hpp"
#include "features/tools/api/catalog.hpp"
#include "features/worker/children.hpp"
#include "features/worker/context_blocks.hpp"
#include "features/worker/guardrail_check.hpp"
#include "features/worker/model_call.hpp"
#include "features/worker/prompt.hpp"
#include "features/worker/routes.hpp"
#include "features/worker/run_pass.hpp"
#include "platform/fs/user_dirs.hpp"

namespace native_agent {

namespace {

using namespace worker;
namespace sea = shared_execution_admission;

constexpr std::string_view kInternalError = "Native run stopped after an internal error";
constexpr std::string_view kHelperLeft =
    "The helper Mac left after this task had already changed something, so it was not run again. Check this "
    "agent's chat before handing it over again.";

// The date line of the run's prompt, read once (launch registers it).
std::string today() {
    auto hook = launch_hooks().today_line;
    return hook ? hook() : std::string();
}

}  // namespace

namespace run_worker {
void run_worker(WorkerInputs in) {
    const RunRef run = in.run;
    const bool main_kind = run->kind == native_agent_core::RunKind::main;
    const bool main_interactive = in.origin.is_direct_main() && main_kind && !in.launch_guard;
    const auto aux_slot = run->auxiliary_slot.get().value_or(0);
    const auto lane = run->lane.get();

    // Execution lane.
    Result<sea::Lease> lease = base::fail(std::string());
    if (aux_slot != 0) lease = sea::acquire_lane("local-chat-slot-" + std::to_string(aux_slot));
    else lease = sea::acquire(sea::Owner::NativeRun, run_cancel_flag(run));
    if (!lease) {
        run->finish_with_outcome(std::nullopt, lease.error());
        emit_direct(in.app, run->event("error", Json{{"text", lease.error()}}));
        emit_direct(in.app, run->event("done", Json{{"status", "failed"}, {"restartSafe", true}}));
        return;
    }
    auto held = std::make_shared<LeaseCell>(std::in_place, std::move(*lease));

    // API key and history start.
    const bool memory_only =
        native_agent_core::clipboard_requested(*run) || native_agent_core::routine_request_set(*run) ||
        native_agent_core::task_scope_request_set(*run);
    auto key = support::state::resolve_api_key(in.paths);
    bool history_enabled = false;
    if (!memory_only && key) {
        bool ok_previous = true;
        if (in.previous_run_id)
            ok_previous = base::is_uuid_text(*in.previous_run_id) && *in.previous_run_id != run->id;
        if (ok_previous) {
            Json start{{"type", "start"},
                       {"text", native_agent_history::scrub(in.message, key ? *key : std::nullopt)},
                       {"previousRunId", in.previous_run_id ? Json(*in.previous_run_id) : Json(nullptr)}};
            history_enabled = native_agent_history::append(in.paths, run->id, std::nullopt, start).has_value();
        }
    }
    if (!history_enabled)
        emit_direct(in.app, run->event("history_warning",
                                       Json{{"text", memory_only ? kMemoryOnly : kHistoryFailed}}));

    Emitter emitter;
    emitter.app = in.app;
    emitter.paths = in.paths;
    emitter.run = run;
    emitter.origin = in.origin.label();
    emitter.api_key = key ? *key : std::nullopt;
    emitter.history_enabled = history_enabled;
    emitter.history_failed->store(!history_enabled);

    if (!main_kind) emitter.emit_event(run->event("worker_lifecycle", Json{{"source", source_label(in.origin.kind)}}));

    // Model binding and run policy.
    Result<HostPolicyModel> binding = HostPolicyModel::load(in.paths);
    if (binding && in.origin.is_direct_main() && in.origin.actor && in.origin.actor->expected_model() &&
        *in.origin.actor->expected_model() != binding->label)
        binding = base::fail(std::string(kReviewedModelChanged));
    Result<native_global_policy::NativeRunPolicy> policy = base::fail(binding ? std::string() : binding.error());
    if (binding) {
        std::optional<std::string> cloud_label =
            binding->cloud ? std::optional<std::string>(binding->label) : std::nullopt;
        const std::string root = in.paths.root.string();
        if (in.origin.kind == OriginKind::child && in.origin.child_policy)
            policy = in.origin.child_policy(run->id, cloud_label);
        else if (in.origin.is_direct_main() && in.origin.actor && in.origin.proof)
            policy = native_global_policy::NativeRunPolicy::load_for_direct_main(root, run->id, cloud_label,
                                                                                *in.origin.actor, *in.origin.proof);
        else if (in.origin.is_direct_main() && in.origin.actor)
            policy = native_global_policy::NativeRunPolicy::load_for_main_actor(root, run->id, cloud_label,
                                                                               *in.origin.actor);
        else
            policy = native_global_policy::NativeRunPolicy::load_for_actor(root, run->id, cloud_label, nullptr,
                                                                           std::nullopt);
        if (policy && in.origin.is_direct_main() && main_kind && !in.launch_guard)
            if (auto remember = launch_hooks().child_remember) remember(in.paths, run, *policy, binding->label);
    }

    // Marks and the context note.
    if (main_interactive) {
        if (!lane) run->live_plan.store(true);
        if (!binding || binding->label != "gemma4-e4b") run->memory_evidence.store(false);
    } else {
        run->memory_evidence.store(false);
    }
    ContextInputs context;
    context.paths = in.paths;
    context.run = run;
    context.message = in.message;
    context.main_interactive = main_interactive;
    context.direct_main = in.origin.is_direct_main();
    context.previous_run = in.previous_run_id.has_value();
    context.lane = lane.has_value();
    if (in.origin.is_direct_main() && main_kind) context.code_project = native_code_project::current(in.paths.root);
    context.emitter = &emitter;
    set_run_context_note(context);
    if (lane) emitter.emit_event(run->event("helper_context", Json{{"helper", ""}}));

    // System prompt and tool schema entries.
    auto guardrails = native_guardrails::load(in.paths.root);
    PromptFacts facts;
    facts.main_interactive = main_interactive;
    facts.direct_main = in.origin.is_direct_main();
    facts.named_session_prompt = in.origin.route_prompt;
    facts.today = today();
    facts.browser_host = std::string(native_agent::kNoManagedBrowser);
    facts.attachments = !in.attachments.items().empty();
    facts.images = in.images.has_value() && !in.images->images.empty();
    facts.policy_failed = !policy;
    facts.lane = lane.has_value();
    facts.task_plan = run->live_plan.load();
    facts.message = in.message;
    facts.guardrails_block = native_guardrails::prompt_block(guardrails);
    if (main_interactive && in.origin.actor) {
        facts.actor_sequence = in.origin.actor->desktop_sequence_opted_in();
        facts.action_limit = in.origin.actor->desktop_action_limit();
        facts.capture_opt_in = in.origin.actor->capture_permit() != nullptr;
    }
    auto sections = context_sections(context);
    team_summon(context);
    facts.memory_section = std::move(sections.memory);
    facts.own_memory_section = std::move(sections.own_memory);
    facts.team_section = std::move(sections.team);
    facts.project_section = std::move(sections.project);
    facts.remote_section = std::move(sections.remote);
    facts.replay_section = std::move(sections.replay);
    facts.skills_section = std::move(sections.skills);
    AssembledPrompt prompt = assemble_system_prompt(facts);

    // Run guard.
    Json guard = Json::object();
    using native_guardrails::Mode;
    guard["mode"] = guardrails.mode == Mode::acceptEdits ? "acceptEdits"
                    : guardrails.mode == Mode::auto_     ? "auto"
                    : guardrails.mode == Mode::plan      ? "plan"
                                                         : "manual";
    guard["blockedTools"] = guardrails.blocked_tools;
    guard["maxToolCalls"] = guardrails.max_tool_calls ? Json(*guardrails.max_tool_calls) : Json(nullptr);
    guard["scope"] = guardrails.scope;
    guard["allowed"] = guardrails.allowed;
    guard["forbidden"] = guardrails.forbidden;
    (void)run->set_guard(guard);

    auto session = std::make_shared<SharedProviderSession>();
    auto executed_action = std::make_shared<std::atomic<bool>>(false);
    auto helper_plan = std::make_shared<HelperPlanSlot>();
    auto guardrail_check = make_guardrail_model_check(in.app, in.paths, guardrails, binding, session);
    // A coding task's faster helper model writes a plan beside the run; a
    // thread that cannot be started leaves the run without one.
    if (context.coding_mode && context.code_project)
        (void)start_coding_helper_plan(in.app, in.paths, *context.code_project, in.message, helper_plan);
    auto children = lend_children(in.paths, run, in.origin, binding, session, emitter);

    // The run pass (or the workflow sequence): the driver's turn loop with the worker's hooks.
    PassContext pass;
    pass.app = in.app;
    pass.paths = in.paths;
    pass.workspace = in.workspace;
    pass.run = run;
    pass.origin = &in.origin;
    pass.previous_run_id = in.previous_run_id;
    pass.lease = held;
    pass.host_model = binding;
    if (policy) pass.policy = std::make_shared<const native_global_policy::NativeRunPolicy>(*policy);
    else pass.policy_error = policy.error();
    pass.delegation = binding ? delegation_binding(in.paths, binding->label) : base::fail(binding.error());
    pass.system_prompt = prompt.text;
    pass.entries = prompt.entries;
    pass.attachments = &in.attachments;
    pass.images = &in.images;
    pass.profile = &in.profile;
    pass.session = session;
    pass.emitter = &emitter;
    pass.executed_action = executed_action;
    pass.user_folder = [](std::string_view kind) { return platform::fs::user_folder(kind); };
    pass.cloud_endpoint = native_agent_provider::openai_chat_endpoint_or_default();
    if (guardrail_check)
        pass.guardrail_checker = [check = std::move(*guardrail_check)](native_agent_core::NativeRun& on,
                                                                         std::string_view step) {
            return guardrail_model_check(check, on, step);
        };
    pass.helper_plan = [helper_plan] { return take_helper_plan(*helper_plan); };

    Result<std::string> outcome = base::fail(std::string());
    try {
        if (in.launch_guard && in.launch_guard->has_sequence()) {
            outcome = run_workflow_sequence(pass, *in.launch_guard);
        } else {
            PassRequest request;
            request.message = in.message;
            request.earlier = in.history;
            request.launch_guard = in.launch_guard;
            outcome = run_native_pass(pass, std::move(request));
        }
    } catch (...) {
        outcome = base::fail(std::string(kInternalError));
    }
    // Finish.
    const bool cancelled_early = run->cancel_requested.load();
    if (outcome && main_interactive && history_enabled && aux_slot == 0 && !cancelled_early && binding) {
        if (auto remember = launch_hooks().remember_after_reply) {
            // A team agent's chat updates that agent's own memory; a task the
            // lead handed over (delegated) updates none.
            auto team = run->team.get();
            RememberArgs args{in.app, in.paths, run, session, binding->label,
                              team ? std::optional<std::string>(team->first) : std::nullopt, in.message, *outcome,
                              [&emitter](Json event) { emitter.emit_event(std::move(event)); }};
            const bool wanted = native_agent_memory::wants_forget(in.message) || memory_update_wanted(in.message) ||
                                native_agent_memory::is_correction(in.message);
            if (wanted && !(team && team->second)) remember(args);
        }
    }
    std::optional<std::string> answer;
    std::optional<std::string> error;
    if (outcome) answer = *outcome;
    else error = outcome.error().empty() ? std::string(kInternalError) : outcome.error();
    if (auto unconfirmed = end_children(*children, emitter)) {
        answer.reset();
        error = std::move(unconfirmed);
    }

    const bool cancelled = run->cancel_requested.load();
    const bool defer_exclusive = aux_slot != 0 && !cancelled && error && *error == "exclusive_chat_required";
    bool restart_safe;
    if (native_agent_core::clipboard_requested(*run) || executed_action->load() || run->changed_something.load())
        restart_safe = false;
    else if (!error) restart_safe = true;
    else if (!cancelled) restart_safe = false;
    else restart_safe = *error == "Native agent request cancelled." || *error == "Native run cancelled";

    if (in.origin.is_direct_main() && in.origin.actor) in.origin.actor->close_ledger();
    { auto guard = held->lock_ignoring_poison(); guard->reset(); }
    run->finish_with_outcome(answer, error);
    if (error) emitter.emit_event(run->event("error", Json{{"text", *error}}));
    const char* status = cancelled ? "cancelled" : error ? "failed" : "completed";
    emitter.emit_event(run->event(
        "done", Json{{"status", status}, {"restartSafe", restart_safe}, {"deferExclusive", defer_exclusive}}));
    (void)kHelperLeft;
}

}  // namespace run_worker

void spawn_worker(WorkerInputs inputs) {
    auto shared = std::make_shared<WorkerInputs>(std::move(inputs));
    base::spawn_blocking([shared] {
        WorkerInputs in = std::move(*shared);
        RunRef run = in.run;
        types::StoragePaths paths = in.paths;
        auto close = in.origin.close;
        run_worker::run_worker(std::move(in));
        if (!close) return;
        auto snapshot = run->status_snapshot();
        if (snapshot && snapshot->is_object() && (*snapshot)["status"].is_string())
            close(paths, (*snapshot)["status"].get<std::string>());
    });
}

}  // namespace native_agent
