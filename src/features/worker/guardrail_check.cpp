// The guardrail model check and the coding task's helper plan.

#include "features/worker/guardrail_check.hpp"

#include <condition_variable>
#include <mutex>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "core/state/managed_state.hpp"
#include "features/local_runtime/api/project_brief.hpp"
#include "features/worker/model_call.hpp"

namespace native_agent::run_worker {

namespace {

bool blank(std::string_view text) { return base::text::trim(text).empty(); }

// A cancel flag for one provider call that rises when the run is cancelled or
// the deadline passes, whichever comes first; the watcher ends with the call.
class BoundedCancel {
public:
    BoundedCancel(const std::atomic<bool>& run_cancel, std::chrono::steady_clock::time_point deadline)
        : flag_(std::make_shared<std::atomic<bool>>(false)) {
        auto watcher = base::spawn_thread({.name = "tav-guard-limit"}, [this, &run_cancel, deadline] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (run_cancel.load() || std::chrono::steady_clock::now() >= deadline) {
                    flag_->store(true);
                    return;
                }
                wake_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                              std::chrono::milliseconds(20)));
            }
        });
        if (watcher)
            watcher_ = std::move(*watcher);
        else
            started_ = base::fail(std::move(watcher.error()));
    }
    BoundedCancel(const BoundedCancel&) = delete;
    BoundedCancel& operator=(const BoundedCancel&) = delete;
    ~BoundedCancel() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }
    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
    // A call that cannot be bounded is not made.
    const Status& started() const { return started_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    Status started_;
    base::Thread watcher_;
};

// The maintenance request to the run's model on its own session, bounded as a
// whole by `deadline`; the reply's text or a failure.
Result<std::string> checked_call(const GuardrailModelCheck& check, SharedProviderSession& session,
                                 const std::atomic<bool>& run_cancel, std::vector<Json> messages,
                                 std::chrono::steady_clock::time_point deadline) {
    auto permit = TRY(session.acquire(deadline, run_cancel));
    BoundedCancel cancel(run_cancel, deadline);
    TRY(cancel.started());
    native_agent_provider::InferenceRequest request;
    request.paths = check.paths;
    request.messages = std::move(messages);
    request.cancel = cancel.flag();
    request.expected_model = check.label;
    if (check.app.valid() && check.app.has_state<types::LocalRuntimeState>())
        request.installing = &check.app.state<types::LocalRuntimeState>().install_running;
    auto reply = TRY(native_agent_provider::infer_native_agent_with_scope_boundary(request, *permit));
    if (cancel.flag()->load()) return base::fail(std::string("Guardrail check ended"));
    auto text = reply_text(reply);
    if (!text) return base::fail(std::string(kMaintenanceNoText));
    return *text;
}

}  // namespace

std::optional<GuardrailModelCheck> make_guardrail_model_check(const platform::shell::App& app,
                                                              const types::StoragePaths& paths,
                                                              const native_guardrails::Guardrails& rules,
                                                              const Result<HostPolicyModel>& binding,
                                                              const SessionRef& session) {
    // An allowed text alone gives the model nothing to object to.
    if (blank(rules.scope) && blank(rules.forbidden)) return std::nullopt;
    if (!binding) return std::nullopt;
    return GuardrailModelCheck{app, paths, binding->label, rules, session};
}

std::optional<std::string> guardrail_model_check(const GuardrailModelCheck& check, native_agent_core::NativeRun& run,
                                                 std::string_view step) {
    auto session = check.session.lock();
    if (!session) return std::nullopt;  // the worker has finished
    auto messages = native_guardrails::check_prompt(check.rules, step);
    const auto deadline = std::chrono::steady_clock::now() + kGuardrailCheckTime;
    auto reply = checked_call(check, *session, run.cancel_requested,
                              std::vector<Json>(messages.begin(), messages.end()), deadline);
    if (!reply) return std::nullopt;  // fails open
    return native_guardrails::parse_check(*reply);
}

Result<std::optional<std::string>> take_helper_plan(HelperPlanSlot& slot) {
    auto guard = slot.lock();
    if (!guard) return std::optional<std::string>{};
    std::optional<std::string> plan = std::move(guard->get());
    guard->get().reset();
    if (!plan) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(kHelperPlanNote) + *plan);
}

void store_helper_plan(HelperPlanSlot& slot, std::string_view reply) {
    std::string plan(base::utf8::prefix(base::text::trim(reply), kHelperPlanChars));
    if (plan.empty()) return;
    if (auto guard = slot.lock()) guard->get() = std::move(plan);
}

void coding_helper_plan_thread(const platform::shell::App& app, const types::StoragePaths& paths,
                               const std::filesystem::path& project, const std::string& message,
                               const std::shared_ptr<HelperPlanSlot>& slot) {
    std::vector<Json> messages{
        Json{{"role", "system"}, {"content", std::string(kHelperPlanInstruction)}},
        Json{{"role", "user"}, {"content", message + "\n\n" + native_coder::brief(project, message)}}};
    auto reply = local_model_call(app, paths, std::move(messages));
    if (reply) store_helper_plan(*slot, reply->text);
}

bool start_coding_helper_plan(const platform::shell::App& app, const types::StoragePaths& paths,
                              std::filesystem::path project, std::string message, std::shared_ptr<HelperPlanSlot> slot) {
    auto thread = base::spawn_thread(
        {.name = std::string(kHelperPlanThread)},
        [app, paths, project = std::move(project), message = std::move(message), slot = std::move(slot)] {
            coding_helper_plan_thread(app, paths, project, message, slot);
        });
    if (!thread) return false;
    thread->detach();
    return true;
}

}  // namespace native_agent::run_worker
