// The thread of one child job: a watcher that raises the job's cancel flag
// when the parent stops, the batch is stopped, the application quits or the
// job's time runs out; the one inference of a text job or the child run of a
// tool job; then the outcome, recorded in the batch state.

#include "features/children/child_jobs.hpp"

#include <condition_variable>

#include "core/quit/shutdown.hpp"
#include "features/driver/api/tool_child.hpp"

namespace native_child_queue::detail {

namespace {

using native_agent_core::ChildOutcome;

std::optional<base::MonoTime> started_at(Job& job) {
    std::lock_guard<std::mutex> lock(job.start_mu);
    return job.start;
}

// The end of the job's time window.
base::MonoTime window_end(Job& job) {
    if (job.batch_only) return job.batch_deadline;
    auto start = started_at(job);
    return std::min(job.batch_deadline, start ? *start + kInferenceWindow : job.child_deadline);
}

// Every reason that ends a job early, apart from its own cancel flag.
bool stop_reasons(Job& job) {
    return job.parent->cancel_requested.load() || job.parent->finished.load() || job.stop->load() ||
           native_shutdown::CONTROL.quitting() || EXIT_UNCERTAIN.load() || base::mono_now() >= window_end(job);
}

// The scoped watcher: it polls every 10 ms until the scope ends and raises
// the job's cancel flag when a stop reason holds. A watcher that cannot be
// started cancels the job at once, so the job still ends and is recorded.
class Watcher {
public:
    explicit Watcher(Job& job) : job_(job) {
        auto thread = base::spawn_thread({}, [this] { watch(); });
        if (thread) thread_ = std::move(*thread);
        else job_.cancel->store(true);
    }
    ~Watcher() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!done_) {
            if (stop_reasons(job_)) {
                job_.cancel->store(true);
                return;
            }
            base::clock().wait_until(cv_, lock, base::mono_now() + kWatchInterval, [this] { return done_; });
        }
    }

    Job& job_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    base::Thread thread_;
};

// Marks the child started, once, just before its work begins.
Status start_step(Job& job, bool announce_running) {
    if (job.cancel->load() || base::mono_now() >= job.child_deadline)
        return base::fail(std::string(kCancelledBeforeInference));
    {
        auto state = TRY(job.state->lock_or(kStateUnavailable));
        auto it = state.get().entries.find(job.child_id);
        if (it == state.get().entries.end()) return base::fail(std::string(kMissing));
        if (it->second.phase.kind != PhaseKind::queued) return base::fail(std::string(kAlreadyStarted));
        const base::MonoTime now = base::mono_now();
        {
            std::lock_guard<std::mutex> lock(job.start_mu);
            if (job.start || it->second.start) return base::fail(std::string(kStartRecorded));
            job.start = now;
        }
        it->second.start = now;
        it->second.phase = Phase{PhaseKind::running, now, {}};
    }
    if (announce_running) announce(job, PhaseKind::running);
    return base::ok();
}

Result<Json> text_scope(Job& job) {
    Watcher watcher(job);
    if (job.inference.verify_context) TRY(job.inference.verify_context());
    std::vector<Json> messages{
        Json{{"role", "system"}, {"content", std::string(native_agent_core::kTextChildInstruction)}},
        Json{{"role", "user"}, {"content", job.task}}};
    // Runs once the shared model session is held.
    auto start = [&job]() -> Status {
        if (job.inference.verify_context) TRY(job.inference.verify_context());
        return start_step(job, true);
    };
    Result<Json> reply = job.inference.infer
                             ? job.inference.infer(std::move(messages), job.child_deadline, job.cancel, start)
                             : Result<Json>(base::fail(std::string(kCancelledBeforeInference)));
    if (job.inference.verify_context) {
        auto again = job.inference.verify_context();
        if (!again) reply = base::fail(again.error());
    }
    return reply;
}

Result<Json> tool_scope(Job& job) {
    Watcher watcher(job);
    Result<Json> result = base::fail(std::string(kDispatchStopped));
    if (auto started = start_step(job, false); !started) result = base::fail(started.error());
    else if (job.tool.drive) result = job.tool.drive(job.cancel, job.batch_deadline);
    // The child run ends exactly once: by its own path, or here.
    if (job.tool.child && !job.tool.child->finished.load())
        job.tool.child->finish_with_outcome(std::nullopt, std::string(kDispatchStopped));
    return result;
}

PhaseKind outcome(Job& job, const Result<Json>& result) {
    const bool cancelled = job.cancel->load() || stop_reasons(job);
    switch (native_agent_core::classify_child_outcome(cancelled, result)) {
        case ChildOutcome::completed: return PhaseKind::completed;
        case ChildOutcome::cancelled: return PhaseKind::cancelled;
        case ChildOutcome::failed: break;
    }
    return PhaseKind::failed;
}

void record(Job& job, PhaseKind kind, const Result<Json>& result) {
    auto state = job.state->lock();
    if (!state) return;  // a broken state is left as it was
    auto it = state->get().entries.find(job.child_id);
    if (it == state->get().entries.end()) return;
    Phase phase{kind, it->second.phase.started, {}};
    if (kind == PhaseKind::completed) phase.text = (*result)["text"].get<std::string>();
    it->second.phase = std::move(phase);
}

}  // namespace

void announce(const Job& job, PhaseKind phase) {
    if (job.sink) job.sink(Json{{"childId", job.child_id}, {"phase", std::string(phase_word(phase))}});
}

void run_text_job(Job& job) {
    const Result<Json> result = text_scope(job);
    const PhaseKind kind = outcome(job, result);
    record(job, kind, result);
    announce(job, kind);
}

void run_tool_job(Job& job) {
    const Result<Json> result = tool_scope(job);
    record(job, outcome(job, result), result);
}

}  // namespace native_child_queue::detail
