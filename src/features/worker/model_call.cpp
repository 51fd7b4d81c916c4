// One turn's model input and the model call with its streamed events.

#include <thread>

#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "core/state/managed_state.hpp"
#include "features/checks/api/answer_checks.hpp"
#include "features/workflows/api/sequence.hpp"
#include "features/worker/model_call.hpp"

namespace native_agent::worker {

Status check_before_step(const TurnContext& ctx) {
    if (ctx.pre_step) return ctx.pre_step();
    if (ctx.stop_after_failure && ctx.stop_after_failure->load()) return base::fail(std::string(kStoppedAfterFailure));
    return native_agent_core::check_execute_boundary(*ctx.run, ctx.deadline);
}

namespace {

Status closing_checks(const TurnContext& ctx) {
    if (ctx.launch_guard && *ctx.launch_guard) TRY((*ctx.launch_guard)->verify(ctx.paths));
    return check_before_step(ctx);
}

}  // namespace

Result<Json> request_model_reply(const TurnContext& ctx, const Json& conversation) {
    TRY(check_before_step(ctx));
    if (ctx.origin) TRY(ctx.origin->verify(ctx.paths));
    if (ctx.launch_guard && *ctx.launch_guard) TRY((*ctx.launch_guard)->verify(ctx.paths));
    if (!ctx.host_model) return base::fail(ctx.host_model.error());
    TRY(ctx.host_model->verify(ctx.paths));

    std::vector<Json> input(conversation.begin(), conversation.end());
    const bool answer_check = ctx.run->audit_mark.load();
    if (!answer_check) {
        // The documents go in front of the request, which follows the system
        // message and the earlier conversation; the profile block follows them.
        bool attached = ctx.attachments && !ctx.attachments->items().empty();
        if (attached) input = TRY(ctx.attachments->for_provider(std::move(input), ctx.history_count));
        std::size_t index = ctx.history_count + 1 + (attached ? 1 : 0);
        if (ctx.profile && *ctx.profile) {
            input = TRY((*ctx.profile)->for_provider(std::move(input), index));
            index += 1;
        }
        if (ctx.images)
            input = TRY(native_agent_image::ImageInput::for_provider(*ctx.images, std::move(input), index,
                                                                     ctx.host_model->label));
        input = TRY(native_workflow_sequence::with_results(std::move(input), ctx.workflow_results));
    }
    std::optional<std::string> expected;
    if (ctx.disclosure_recipient && ctx.disclosure_recipient->load()) expected = TRY(ctx.delegation);
    auto result = call_model_on_session(ctx, std::move(input), answer_check, expected);
    TRY(closing_checks(ctx));
    return result;
}

namespace {

Status recheck_scope_grants(const TurnContext& ctx) {
    const auto& cancel = ctx.run->cancel_requested;
    if (ctx.task) {
        auto id = TRY(run_worker::task_scope_identity(ctx.ids));
        TRY(ctx.task->verify(native_task_scope_host::Binding{{id[0], id[1], id[2], id[3]}}, cancel, ctx.deadline));
    }
    if (ctx.routine) {
        auto id = TRY(run_worker::routine_scope_identity(ctx.ids));
        TRY(ctx.routine->verify(native_routine_read_scope::Binding{{id[0], id[1], id[2]}}, cancel, ctx.deadline));
    }
    return base::ok();
}

}  // namespace

std::optional<std::string> expected_provider_binding(const TurnContext& ctx,
                                                     const std::optional<std::string>& expected) {
    if (ctx.clipboard_binding) return ctx.clipboard_binding;
    if (expected) return expected;
    // Both grants are bound to {run id, provider binding, ...}.
    if (ctx.task) return ctx.task->binding().fields[1];
    if (ctx.routine) return ctx.routine->binding().fields[1];
    if (ctx.launch_guard && *ctx.launch_guard && (*ctx.launch_guard)->provider_binding)
        return (*ctx.launch_guard)->provider_binding;
    if (ctx.origin && ctx.origin->provider_binding) return ctx.origin->provider_binding;
    return std::nullopt;
}

Result<Json> call_model_on_session(const TurnContext& ctx, std::vector<Json> input, bool answer_check,
                                   const std::optional<std::string>& expected) {
    const RunRef& run = ctx.run;
    auto permit = TRY(ctx.session->acquire(ctx.deadline, run->cancel_requested));
    auto& session = *permit;
    TRY(recheck_scope_grants(ctx));

    const bool stream = run->nested_work.load() == 0 && !answer_check;
    if (stream) {
        auto app = ctx.app;
        auto deltas = std::make_shared<ChunkSplitter>();
        session.delta_sink = [app, run, deltas](const std::string& text) {
            if (text == native_agent_provider::kWarmingSentinel) {
                emit_direct(app, run->event("warming", Json::object()));
                return;
            }
            std::string chunk = deltas->next(text);
            if (run->delta_hold.load() || chunk.empty()) return;
            emit_direct(app, run->event("delta", Json{{"text", chunk}}));
        };
        if (native_agent_core::needs_reasoning(ctx.request_text)) {
            std::string call = base::uuid_v4();
            emit_direct(app, run->event("model_call", Json{{"call", call}}));
            auto thoughts = std::make_shared<ChunkSplitter>();
            session.second_sink = [app, run, call, thoughts](const std::string& text) {
                std::string chunk = thoughts->next(text);
                if (!chunk.empty()) emit_direct(app, run->event("reasoning", Json{{"text", chunk}, {"call", call}}));
            };
        }
    }
    session.text_slot = run->local_text_slot.get().value_or(0);
    session.coding_model = ctx.coding_model;
    session.big_model = ctx.cluster_big_model;

    native_agent_provider::InferenceRequest request;
    request.paths = ctx.paths;
    request.messages = std::move(input);
    request.expected_model = ctx.host_model ? std::optional<std::string>(ctx.host_model->label) : std::nullopt;
    if (ctx.app.valid() && ctx.app.has_state<types::LocalRuntimeState>())
        request.installing = &ctx.app.state<types::LocalRuntimeState>().install_running;
    // The request goes only to the provider the run's grants (or a title
    // wait's disclosure) are bound to, re-checked right before it is sent.
    request.expected_provider = expected_provider_binding(ctx, expected);
    if (ctx.dispatch_check && (ctx.scoped || expected))
        request.scope_boundary = [check = ctx.dispatch_check, expected] { return check(expected); };

    Result<Json> result = base::fail(std::string());
    if (!answer_check) {
        request.cancel = run_cancel_flag(run);
        result = native_agent_provider::infer_native_agent_with_scope_boundary(request, session);
    } else {
        // The answer check has a time limit of its own: when it passes, the
        // call's own cancel flag aborts the transfer (the run stays live).
        auto now = base::clock().mono();
        auto left = ctx.deadline > now ? ctx.deadline - now : base::Duration::zero();
        auto limit = std::chrono::steady_clock::now() +
                     std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(30), left);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto timed_out = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto watch = base::spawn_thread({.name = "tav-check-limit"}, [flag, timed_out, done, run, limit] {
            while (!done->load()) {
                if (run->cancel_requested.load()) {
                    flag->store(true);
                } else if (std::chrono::steady_clock::now() >= limit) {
                    timed_out->store(true);
                    flag->store(true);
                }
                if (flag->load()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        if (!watch) {
            session.delta_sink = nullptr;
            session.second_sink = nullptr;
            return base::fail(watch.error());
        }
        request.cancel = flag;
        result = native_agent_provider::infer_native_agent_with_scope_boundary(request, session);
        done->store(true);
        watch->join();
        if (timed_out->load()) result = base::fail(std::string(kAnswerCheckTimedOut));
    }
    session.delta_sink = nullptr;
    session.second_sink = nullptr;
    return result;
}

}  // namespace native_agent::worker
