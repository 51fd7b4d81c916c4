// The approved clipboard write: the waiting side on the worker thread, the
// write job on the main thread, and the re-check that runs before the job and
// around every step of the write.

#include "features/worker/api/clipboard_write.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/ipc/caller.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/clipboard/api/clipboard_write.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/worker/api/worker.hpp"

namespace native_agent {

namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kWaitStep{25};

// A channel with room for one outcome. The job owns the sending end; when
// the job is dropped without sending (the main loop ended first), the
// waiting side learns that no outcome will come.
struct OutcomeSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<json>> outcome;
    bool sender_gone = false;
};

class OutcomeSender {
public:
    explicit OutcomeSender(std::shared_ptr<OutcomeSlot> slot) : slot_(std::move(slot)) {}
    OutcomeSender(const OutcomeSender&) = delete;
    OutcomeSender& operator=(const OutcomeSender&) = delete;
    ~OutcomeSender() {
        {
            std::lock_guard lock(slot_->mutex);
            slot_->sender_gone = true;
        }
        slot_->cv.notify_all();
    }
    // An outcome nobody waits for any more is simply kept until the slot goes.
    void send(Result<json> outcome) {
        {
            std::lock_guard lock(slot_->mutex);
            slot_->outcome = std::move(outcome);
        }
        slot_->cv.notify_all();
    }

private:
    std::shared_ptr<OutcomeSlot> slot_;
};

// What the write hands to the main thread, as one unit.
struct WriteJob {
    platform::shell::App app;
    types::StoragePaths paths;
    native_global_policy::NativePolicyGrant grant;
    std::string expected_model;
    std::string expected_binding;
    std::string text;
    base::MonoTime deadline;
    native_agent_core::RunRef run;
    std::shared_ptr<ClipboardLeaseCell> lease;
    OutcomeSender sender;
};

json success_value() {
    json out = json::object();
    out["clipboardWriteAccepted"] = true;
    out["currentClipboardStillMatches"] = false;
    out["pastePerformed"] = false;
    out["retryAllowed"] = false;
    return out;
}

std::string stop_message(const native_clipboard_write_platform::WriteReport& report) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return "Clipboard write stopped at " + report.stage + "; mayHaveChanged=" + flag(report.may_have_changed) +
           "; cleanupUncertain=" + flag(report.cleanup_uncertain) +
           ". No retry, paste or restore. If cleanup is uncertain, restart is required before further actions; "
           "restarting does not restore prior content.";
}

// Every later effect of the run is refused once the lease is lost; a lease
// behind a broken lock is left as it is.
void mark_lease_lost(const std::shared_ptr<ClipboardLeaseCell>& lease) {
    if (!lease) return;
    auto guard = lease->lock();
    if (!guard) return;
    if (auto& held = **guard) held->mark_lost();
}

// The pre-write re-check, the first failure being the result. The lease lock
// and the run-slot lock are taken one after the other, never together.
Status recheck(const WriteJob& job) {
    const auto& run = *job.run;
    TRY(native_agent_core::check_execute_boundary(run, job.deadline));
    {
        if (!job.lease) return base::fail(std::string(shared_execution_admission::kLeaseUnavailable));
        auto guard = TRY(job.lease->lock_or(shared_execution_admission::kLeaseUnavailable));
        const auto& held = *guard;
        if (!held) return base::fail(std::string(shared_execution_admission::kLeaseUnavailable));
        TRY(held->verify_native_run());
    }
    TRY(job.grant.verify_execution(run.id));
    {
        auto guard = TRY(ACTIVE.lock_or(kClipboardRunUnavailable));
        const auto& active = *guard;
        if (!active || active->get() != job.run.get()) return base::fail(std::string(kClipboardMainNotActive));
    }
    auto state = TRY(providers::catalog::build_model_state(job.paths));
    if (state.active_model_id != job.expected_model) return base::fail(std::string(kClipboardProviderChanged));
    auto binding = TRY(delegation_binding(job.paths, job.expected_model));
    if (binding != job.expected_binding) return base::fail(std::string(kClipboardProviderChanged));
    auto window = job.app.get_window("main");
    if (!window) return base::fail(std::string(kClipboardMainWindowGone));
    platform::shell::WebviewWindow caller{window->label(), std::nullopt};
    if (auto url = window->url()) caller.url = std::move(*url);
    TRY(verify_main(caller));
    TRY(native_agent_core::check_execute_boundary(run, job.deadline));
    return base::ok();
}

// On the main thread.
void run_job(WriteJob& job) {
    Result<json> outcome = base::fail(std::string(kClipboardWorkerPanicked));
    try {
        if (auto checked = recheck(job); !checked) {
            outcome = base::fail(checked.error());
        } else {
            auto report = native_clipboard_write_platform::write_once(
                job.text, job.run->cancel_requested, job.deadline, [&job] { return recheck(job).has_value(); });
            if (report.cleanup_uncertain) {
                mark_lease_lost(job.lease);
                outcome = base::fail(stop_message(report));
            } else if (report.ok) {
                outcome = success_value();
            } else {
                outcome = base::fail(stop_message(report));
            }
        }
    } catch (...) {
        mark_lease_lost(job.lease);
        outcome = base::fail(std::string(kClipboardWorkerPanicked));
    }
    job.sender.send(std::move(outcome));
}

}  // namespace

Result<json> execute_model_clipboard_write(const platform::shell::App& app, const native_agent_core::RunRef& run,
                                           const std::shared_ptr<ClipboardLeaseCell>& lease,
                                           const native_global_policy::NativePolicyGrant& grant,
                                           std::string_view expected_model, std::string_view expected_binding,
                                           std::string text, base::MonoTime deadline) {
    auto paths = TRY(support::state::storage_paths());
    if (!run) return base::fail(std::string(kClipboardNotScheduled));

    auto slot = std::make_shared<OutcomeSlot>();
    std::shared_ptr<WriteJob> job(new WriteJob{app, std::move(paths), grant, std::string(expected_model),
                                               std::string(expected_binding), std::move(text), deadline, run, lease,
                                               OutcomeSender(slot)});
    if (!app.valid()) return base::fail(std::string(kClipboardNotScheduled));
    // Posted once; nothing below ever posts another.
    app.run_on_main_thread([job]() mutable {
        auto owned = std::move(job);
        run_job(*owned);
    });
    job.reset();

    std::unique_lock lock(slot->mutex);
    for (;;) {
        lock.unlock();
        if (auto boundary = native_agent_core::check_execute_boundary(*run, deadline); !boundary) {
            // The job, if it still runs, stops at its next step.
            run->cancel_requested.store(true);
            return base::fail(boundary.error() + std::string(kClipboardPendingSuffix));
        }
        lock.lock();
        slot->cv.wait_for(lock, kWaitStep, [&] { return slot->outcome.has_value() || slot->sender_gone; });
        if (slot->outcome) return std::move(*slot->outcome);
        if (slot->sender_gone) return base::fail(std::string(kClipboardOutcomeUnavailable));
    }
}

}  // namespace native_agent
