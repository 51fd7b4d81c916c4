#pragma once
// The record of one agent run: identity and kind, cancellation and finish,
// numbered run events, the outcome and status snapshot, the set-once cells the
// launcher and worker hand to the driver, and the one pending decision through
// which every approval inside a run passes.
//
// Reviews block the calling tool thread and poll the pending decision (every
// 25 ms, or at once when a decide, cancel or finish wakes them); decides come
// from IPC command threads. The two meet only under the `pending` lock, which
// no operation holds while it waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/poisonable.hpp"
#include "base/result.hpp"

namespace native_agent_core {

using Json = nlohmann::json;
using base::MonoTime;

enum class RunKind : std::uint8_t { main = 0, worker = 1 };
std::string_view kind_name(RunKind kind);  // "main" / "worker"

enum class Decision : std::uint8_t { none, allow, deny };

// ---- texts ----------------------------------------------------------------
inline constexpr std::string_view kSlotBusy =
    "A native main task or worker is already active; finish or cancel it first";
inline constexpr std::string_view kRunCancelled = "Native run cancelled";
inline constexpr std::string_view kDeadlineExpired = "Native execution deadline expired";
inline constexpr std::string_view kResultUnavailable = "Native result state unavailable";
inline constexpr std::string_view kGuardAlreadySet = "Run guardrails already set";
inline constexpr std::string_view kApprovalStateUnavailable = "Native approval state unavailable";
inline constexpr std::string_view kApprovalTimedOut = "Native approval timed out";
inline constexpr std::string_view kPendingDisappeared = "Native pending action disappeared";
inline constexpr std::string_view kPendingChanged = "Native pending action changed";
inline constexpr std::string_view kNoLongerActive = "Native run is no longer active";
inline constexpr std::string_view kNoApprovalPending = "No native approval is pending";
inline constexpr std::string_view kActionMismatch = "Native action does not match this pending approval";
inline constexpr std::string_view kApprovalExpired = "Native approval expired";
inline constexpr std::string_view kAlreadyConsumed = "Native approval has already been consumed";
inline constexpr std::string_view kDedicatedKind = "Visual click requires an exact user-selected point approval";
inline constexpr std::string_view kOtherSurface = "Native run belongs to a different task surface";
inline constexpr std::string_view kAnotherApprovalIsPending = "Another approval is pending";
inline constexpr std::string_view kAnotherApprovalPending = "Another approval pending";
inline constexpr std::string_view kApprovalStateUnavailableShort = "Approval state unavailable";
inline constexpr std::string_view kApprovalUnavailable = "Approval unavailable";

// The approval kinds that the generic decide may only deny.
bool is_dedicated_kind(std::string_view tool);

// ---- set-once cells ------------------------------------------------------

// A cell that can be filled exactly once; later values are dropped.
template <class T>
class SetOnce {
public:
    // True when this call filled the cell.
    bool set(T value) {
        std::lock_guard<std::mutex> lock(mu_);
        if (value_) return false;
        value_.emplace(std::move(value));
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard<std::mutex> lock(mu_);
        return value_;
    }
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mu_);
        return value_.has_value();
    }

private:
    mutable std::mutex mu_;
    std::optional<T> value_;
};

// The compute-cluster lane a run executes on.
struct Lane {
    std::uint16_t port = 0;
    std::string token;
    std::string certificate_der;
};

// The worker's guardrail state for the run (mode, limits, blocked tools and
// the model check), carried as the guardrail subsystem's JSON.
using RunGuard = Json;

// ---- the pending decision --------------------------------------------------

struct Pending {
    std::string action_id;
    MonoTime expires;
    Json approval;  // "actionId", "tool", "args", "expiresAt" and kind-specific members
    Decision decision = Decision::none;
};

// "expiresAt" for a deadline: wall now plus the monotonic time left, in UTC.
std::string expires_at_text(MonoTime deadline);

class NativeRun;
using RunRef = std::shared_ptr<NativeRun>;

class NativeRun {
public:
    NativeRun(std::string id, RunKind kind);
    NativeRun(const NativeRun&) = delete;
    NativeRun& operator=(const NativeRun&) = delete;

    const std::string id;
    const RunKind kind;

    base::Poisonable<std::optional<Json>> outcome;
    base::Poisonable<std::optional<Pending>> pending;
    std::atomic<std::uint64_t> sequence{0};

    SetOnce<RunGuard> guard;
    SetOnce<std::string> host_plan;
    SetOnce<std::pair<Json, std::string>> skill_checks;  // (list of step checks, text)
    SetOnce<std::uint8_t> auxiliary_slot;
    std::atomic<std::uint64_t> active_children{0};
    SetOnce<std::pair<std::string, bool>> team;
    SetOnce<Lane> lane;
    SetOnce<std::string> plan_text;
    SetOnce<std::string> saved_memory;

    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> finished{false};
    // Per-run marks of the launcher, worker, driver and routers.
    std::atomic<bool> gemma4_e4b{false};
    std::atomic<bool> tool_child_running{false};
    std::atomic<bool> plan_mode{false};
    std::atomic<bool> audit_mark{false};
    // Read and written by the run driver (and the worker's model call):
    std::atomic<bool> answer_audit{false};    // the answer-audit switch, fixed before the driver starts
    std::atomic<bool> live_plan{false};       // task_plan keeps a live work plan in this run
    std::atomic<bool> coding_model{false};    // the coding model answers this run (code review)
    std::atomic<bool> delta_hold{false};      // streamed answer text is not shown live
    std::atomic<bool> review_call{false};     // a code-review model call is under way
    std::atomic<std::uint64_t> nested_work{0};  // nested work in progress (sub-agent run, review call)
    // Set before any tool call that may change something outside the run; never cleared.
    std::atomic<bool> changed_something{false};
    // Read and written by the worker:
    std::atomic<bool> memory_evidence{true};    // saved memory counts as answer evidence (cleared only)
    SetOnce<std::uint8_t> local_text_slot;      // the local server text slot; 0 when never set
    std::atomic<bool> helper_left{false};       // the lane's helper Mac went away (lane machinery)
    std::atomic<bool> helper_changed{false};    // ... after the run had changed something

    bool is_auxiliary() const;

    // ---- record, events, status ----
    Json event(std::string_view type, Json fields);
    Result<Json> status_snapshot();
    void request_cancel();
    void finish();
    void finish_with_outcome(std::optional<std::string> result, std::optional<std::string> error);
    void set_lane(Lane value) { lane.set(std::move(value)); }
    void set_team(std::string agent_id, bool flag) { team.set({std::move(agent_id), flag}); }
    Status set_guard(RunGuard value);

    // ---- pending decision ----
    Result<std::optional<Json>> pending_approval_snapshot();
    Result<Decision> wait_for_decision(std::string_view action_id, MonoTime deadline);
    Status decide(std::string_view action_id, bool deny);

    // ---- what features keep on the run ----
    // One value of each type T, made on first use and kept as long as the run:
    // the review families keep their per-run state here (the clipboard request,
    // the scope requests, the recovery notes, …), so the record does not name
    // them.
    template <class T>
    T& extension() {
        std::lock_guard<std::mutex> lock(extensions_mu_);
        auto& slot = extensions_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

    // Wakes every review of this run that waits for a change of its decision.
    void wake();

    // Internal: the change counter a waiting review sleeps on.
    struct Waker {
        std::mutex mu;
        std::condition_variable cv;
        std::uint64_t generation = 0;
    };
    Waker& waker() { return waker_; }

private:
    Waker waker_;
    std::mutex extensions_mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

// Fails while the run is cancelled or finished, or once `deadline` is reached.
Status check_execute_boundary(const NativeRun& run, MonoTime deadline);

// The single run slot: the caller holds the slot's lock.
Status claim_native_run_slot(std::optional<RunRef>& slot, RunRef run, bool admission_blocked);

// ---- watchdogs ----

// Shared between a workflow run's owner and its deadline watchdog thread.
struct WatchdogStop {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
};
// Body of the "native-workflow-deadline" thread.
void workflow_deadline_watchdog(const std::shared_ptr<WatchdogStop>& stop, RunRef run, MonoTime deadline);
// Body of the scoped thread that guards one tool-mode child run.
void child_watchdog(const std::atomic<bool>& done, const std::atomic<bool>& stop, const NativeRun& parent,
                    MonoTime deadline, NativeRun& child);

}  // namespace native_agent_core
