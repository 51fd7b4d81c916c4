// The performers and notices of one tool call.

#include "features/worker/tool_performers.hpp"

#include <condition_variable>
#include <mutex>

#include "base/thread.hpp"
#include "core/ipc/caller.hpp"
#include "core/quit/shutdown.hpp"
#include "features/worker/api/clipboard_write.hpp"

namespace native_agent::run_worker {

namespace {

const std::function<bool()> kBlocked = [] { return native_shutdown::admission_blocked(); };

// Runs `call` with a cancel flag of its own, raised when the run is cancelled
// or when the time left until `deadline` has passed; `timed_out` tells which.
Result<Json> with_time_limit(const RunRef& run, base::MonoTime deadline, bool& timed_out,
                             const std::function<Result<Json>(const std::shared_ptr<std::atomic<bool>>&)>& call) {
    const auto now = base::clock().mono();
    const auto left = deadline > now ? deadline - now : base::Duration::zero();
    const auto limit = std::chrono::steady_clock::now() + left;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool expired = false;
    auto watch = base::spawn_thread({.name = "tav-visual-limit"}, [&] {
        std::unique_lock lock(mutex);
        while (!done) {
            if (run->cancel_requested.load()) {
                flag->store(true);
                return;
            }
            if (std::chrono::steady_clock::now() >= limit) {
                expired = true;
                flag->store(true);
                return;
            }
            // The run's cancel flag has no signal of its own: look again every 20 ms.
            wake.wait_until(lock, std::min(limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        }
    });
    if (!watch) return base::fail(watch.error());
    auto result = call(flag);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_all();
    watch->join();
    timed_out = expired;
    return result;
}

}  // namespace

// ---- media ------------------------------------------------------------------

Result<Bytes> send_image_generation(const native_image_generate::Approved& request, std::string_view key,
                                    const PerformerCancel& cancel, base::MonoTime deadline) {
    auto transport = TRY(native_image_generate_transport::Transport::create());
    return transport.send_once(request, key, cancel, deadline, kBlocked);
}

Result<Bytes> send_image_edit(const native_image_edit::Approved& request, std::string_view key,
                              const PerformerCancel& cancel, base::MonoTime deadline) {
    auto transport = TRY(native_image_edit_transport::Transport::create());
    return transport.send_once(request, key, cancel, deadline, kBlocked);
}

Result<Bytes> send_music_generation(const native_music_generate::Approved& request, std::string_view key,
                                    const PerformerCancel& cancel, base::MonoTime deadline) {
    auto transport = TRY(native_music_transport::Transport::create());
    return transport.send_once(request, key, cancel, deadline, kBlocked);
}

Result<Json> run_video_job(native_video_generate::Approved request, std::string_view key,
                           const PerformerCancel& cancel, base::MonoTime deadline) {
    return native_video_generate::Approved::execute(std::move(request), key, cancel, deadline, kBlocked);
}

// ---- visual model call ----------------------------------------------------------

Result<Json> visual_model_call(const PerformerContext& ctx, const native_global_policy::NativePolicyGrant& grant,
                               types::LocalRuntimeState* local_runtime, std::vector<Json> messages,
                               base::MonoTime deadline) {
    const RunRef& run = ctx.run;
    auto permit = TRY(ctx.session->acquire(deadline, run->cancel_requested));
    TRY(verify_run_owner(OwnerCheck::desktop_click, *run, *ctx.origin, ctx.launch_guard, ctx.previous_run));
    if (!ctx.host_model) return base::fail(ctx.host_model.error());
    TRY(ctx.host_model->verify(ctx.paths));
    TRY(grant.verify_execution(run->id));
    if (!ctx.delegation) return base::fail(ctx.delegation.error());
    auto current = TRY(delegation_binding(ctx.paths, ctx.host_model->label));
    if (current != *ctx.delegation) return base::fail(std::string(worker::kVisualProviderChanged));

    native_agent_provider::InferenceRequest request;
    request.paths = ctx.paths;
    request.messages = std::move(messages);
    request.expected_model = ctx.host_model->label;
    request.expected_provider = *ctx.delegation;
    if (local_runtime) request.installing = &local_runtime->install_running;
    bool timed_out = false;
    auto result = with_time_limit(run, deadline, timed_out, [&](const std::shared_ptr<std::atomic<bool>>& flag) {
        request.cancel = flag;
        return native_agent_provider::infer_native_agent_with_expected_provider(std::move(request), *permit);
    });
    if (timed_out) {
        run->request_cancel();
        return base::fail(std::string(worker::kVisualDeadline));
    }
    return result;
}

Result<Json> run_visual_model_call(const PerformerContext& ctx, const native_global_policy::NativePolicyGrant& grant,
                                   std::vector<Json> messages, base::MonoTime deadline) {
    if (!ctx.host_model) return base::fail(ctx.host_model.error());
    if (!ctx.delegation) return base::fail(ctx.delegation.error());
    types::LocalRuntimeState* local_runtime = nullptr;
    if (ctx.app.valid() && ctx.app.has_state<types::LocalRuntimeState>())
        local_runtime = &ctx.app.state<types::LocalRuntimeState>();
    return visual_model_call(ctx, grant, local_runtime, std::move(messages), deadline);
}

// ---- application chooser -----------------------------------------------------------

Result<native_selected_app_tool_host::Prepared> choose_selected_app(const platform::shell::App& app, bool launch_new,
                                                                    const PerformerCancel& cancel,
                                                                    base::MonoTime deadline) {
    auto window = app.valid() ? app.get_window(worker::kMainWindow) : std::nullopt;
    if (!window) return base::fail(std::string(worker::kMainWindowUnavailable));
    platform::shell::WebviewWindow page{window->label(), std::nullopt};
    if (auto url = window->url()) page.url = *url;
    TRY(native_agent::verify_main(page));
    return native_selected_app_tool_host::Prepared::choose(launch_new, cancel, deadline);
}

// ---- selected-text copy ---------------------------------------------------------------

Result<Json> copy_selected_text_to_clipboard(const PerformerContext& ctx, std::string text, base::MonoTime deadline) {
    const RunRef& run = ctx.run;
    TRY(verify_run_owner(OwnerCheck::selected_text_copy, *run, *ctx.origin, ctx.launch_guard, ctx.previous_run));
    if (!ctx.policy) return base::fail(ctx.policy_error);
    if (!ctx.policy->main() || !ctx.origin->actor)
        return base::fail(std::string(worker::kSelectedTextCopyDirectMainOnly));
    TRY(ctx.origin->actor->verify_selected_text_copy(run->id));
    auto grant = TRY(ctx.policy->grant(run->id, "copy_selected_text"));
    if (!ctx.host_model) return base::fail(ctx.host_model.error());
    if (!ctx.delegation) return base::fail(ctx.delegation.error());
    return execute_model_clipboard_write(ctx.app, run, ctx.lease, grant, ctx.host_model->label, *ctx.delegation,
                                         std::move(text), deadline);
}

// ---- notices -------------------------------------------------------------------------

void emit_child_status(const PerformerContext& ctx, Json payload) {
    if (ctx.emitter) return ctx.emitter->emit_child_status(std::move(payload));
    worker::emit_direct(ctx.app, ctx.run->event("child_status", std::move(payload)));
}

void emit_desktop_notice(const PerformerContext& ctx, std::string_view phase) {
    if (ctx.emitter) return ctx.emitter->emit_desktop_notice(phase);
    worker::emit_direct(ctx.app, ctx.run->event("desktop_notice", Json{{"phase", phase}}));
}

}  // namespace native_agent::run_worker

namespace native_agent::worker {

namespace {

class Performers final : public native_agent::ToolPerformers {
public:
    Performers(std::shared_ptr<const PerformerContext> ctx, native_global_policy::NativePolicyGrant grant)
        : ctx_(std::move(ctx)), grant_(std::move(grant)) {}

    Result<Bytes> send_image_generation(const native_image_generate::Approved& request, std::string_view key,
                                        const PerformerCancel& cancel, base::MonoTime deadline) override {
        return run_worker::send_image_generation(request, key, cancel, deadline);
    }
    Result<Bytes> send_image_edit(const native_image_edit::Approved& request, std::string_view key,
                                  const PerformerCancel& cancel, base::MonoTime deadline) override {
        return run_worker::send_image_edit(request, key, cancel, deadline);
    }
    Result<Bytes> send_music_generation(const native_music_generate::Approved& request, std::string_view key,
                                        const PerformerCancel& cancel, base::MonoTime deadline) override {
        return run_worker::send_music_generation(request, key, cancel, deadline);
    }
    Result<Json> run_video_job(native_video_generate::Approved&& request, std::string_view key,
                               const PerformerCancel& cancel, base::MonoTime deadline) override {
        return run_worker::run_video_job(std::move(request), key, cancel, deadline);
    }
    Result<Json> run_visual_model_call(std::vector<Json> messages, base::MonoTime deadline) override {
        return run_worker::run_visual_model_call(*ctx_, grant_, std::move(messages), deadline);
    }
    Result<native_selected_app_tool_host::Prepared> choose_selected_app(bool launch_new, const PerformerCancel& cancel,
                                                                        base::MonoTime deadline) override {
        return run_worker::choose_selected_app(ctx_->app, launch_new, cancel, deadline);
    }
    Result<Json> copy_selected_text_to_clipboard(std::string text, base::MonoTime deadline) override {
        return run_worker::copy_selected_text_to_clipboard(*ctx_, std::move(text), deadline);
    }
    void emit_child_status(Json payload) override { run_worker::emit_child_status(*ctx_, std::move(payload)); }
    void emit_desktop_notice(std::string_view phase) override { run_worker::emit_desktop_notice(*ctx_, phase); }

private:
    std::shared_ptr<const PerformerContext> ctx_;
    native_global_policy::NativePolicyGrant grant_;
};

}  // namespace

std::unique_ptr<native_agent::ToolPerformers> make_tool_performers(
    std::shared_ptr<const PerformerContext> context, const native_global_policy::NativePolicyGrant& grant,
    std::string_view) {
    return std::make_unique<Performers>(std::move(context), grant);
}

}  // namespace native_agent::worker
