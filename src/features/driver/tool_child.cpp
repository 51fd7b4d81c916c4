// The tool-mode child run and its watcher thread.

#include <condition_variable>
#include <mutex>

#include "base/thread.hpp"
#include "features/driver/api/tool_child.hpp"
#include "features/driver/driver_state.hpp"

namespace native_agent_core {

Result<std::string> drive_tool_child(ToolChildRun run) {
    struct Watch {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    } watch;

    NativeRun& child = *run.child;
    auto watcher = base::spawn_thread({.name = "tav-child-watch"}, [&] {
        std::unique_lock<std::mutex> lock(watch.mu);
        for (;;) {
            if (watch.done) return;
            const bool stop = (run.job_cancel && run.job_cancel->load()) ||
                              (run.watched_stopped && run.watched_stopped()) ||
                              base::mono_now() >= run.child_deadline;
            if (stop) {
                lock.unlock();
                child.request_cancel();
                return;
            }
            base::clock().wait_until(watch.cv, lock, base::mono_now() + kChildWatchInterval,
                                     [&] { return watch.done; });
        }
    });
    if (!watcher) return base::fail(watcher.error());

    DriverInput input;
    input.run = run.child;
    input.request = std::move(run.task);
    input.system_prompt = std::string(kToolChildInstruction);
    input.input_byte_budget = kToolChildInputBudget;
    const auto now = base::mono_now();
    input.limits.max_steps = kToolChildSteps;
    input.limits.approval_window = std::chrono::seconds(300);
    input.limits.remaining = run.child_deadline > now ? run.child_deadline - now : std::chrono::nanoseconds(0);
    input.hooks.model = std::move(run.hooks.model);
    input.hooks.prepare = std::move(run.hooks.prepare);
    input.hooks.execute = std::move(run.hooks.execute);
    input.hooks.helper_plan = std::move(run.hooks.helper_plan);
    input.hooks.report = std::move(run.hooks.report);
    input.hooks.receipt = no_scoped_receipt;
    auto result = drive_native_run_with_scoped_receipts(std::move(input));

    {
        std::lock_guard<std::mutex> lock(watch.mu);
        watch.done = true;
    }
    watch.cv.notify_all();
    watcher->join();
    return result;
}

ChildOutcome classify_child_outcome(bool cancel_reasons, const Result<nlohmann::json>& result) {
    if (cancel_reasons) return ChildOutcome::cancelled;
    if (!result || !result->is_object() || result->size() != 2) return ChildOutcome::failed;
    auto type = result->find("type");
    auto text = result->find("text");
    if (type == result->end() || *type != "final" || text == result->end() || !text->is_string())
        return ChildOutcome::failed;
    const auto& t = text->get_ref<const std::string&>();
    if (t.size() > 512 || driver_detail::trimmed(t).empty()) return ChildOutcome::failed;
    return ChildOutcome::completed;
}

}  // namespace native_agent_core
