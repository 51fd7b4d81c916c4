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

struct Point {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct CreatedSelection {
    std::uint64_t index = 0;
    std::string nonce;
};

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
    base::Poisonable<std::optional<std::vector<Json>>> routine_request;
    base::Poisonable<std::optional<std::vector<std::string>>> task_scope_request;
    base::Poisonable<std::optional<std::pair<std::string, MonoTime>>> desktop_continuation;
    base::Poisonable<Json> private_skill_recovery;  // null when none
    base::Poisonable<std::vector<std::string>> private_task_recovery;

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
    std::atomic<bool> clipboard_requested{false};
    std::atomic<bool> routine_request_set{false};
    std::atomic<bool> task_scope_request_set{false};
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

    // ---- skill-local review and private recoveries ----
    Result<std::optional<Json>> review_skill_local(std::string_view phase, Json payload, std::uint64_t step,
                                                   MonoTime deadline);
    Status decide_skill_local(std::string_view action_id, std::uint64_t step, std::string_view phase,
                              std::optional<Json> choice, bool approve);
    Status set_private_skill_recovery(std::uint64_t step, std::string_view text, std::string_view status);
    Result<Json> get_private_skill_recovery();
    Result<std::vector<std::string>> get_private_task_recovery();
    // Appends a task-recovery note; dropped silently when it does not fit.
    void add_task_recovery_note(std::string_view text);
    Result<bool> take_desktop_continuation(std::string_view tool);

    // ---- click and drag ----
    Result<std::optional<Point>> review_click(Json payload, MonoTime deadline);
    Status decide_click_button(std::string_view action_id, std::uint32_t x, std::uint32_t y, std::string_view button);
    Status decide_drag(std::string_view action_id, Point start, Point end);

    // ---- allow-or-deny family ----
    Result<bool> review_semantic_action(Json payload, MonoTime deadline);
    Result<bool> review_visual_transmission(Json payload, MonoTime deadline);
    Status decide_semantic(std::string_view action_id, std::string_view effect, bool effect_confirmed);
    Result<bool> review_image_edit(Json payload, MonoTime deadline);
    Result<bool> review_capture_pdf(Json payload, MonoTime deadline);

    // ---- app intent, tab selection, window focus ----
    Result<std::optional<bool>> review_app_intent(MonoTime deadline);
    Status decide_app_intent(std::string_view action_id, bool launch_new, bool scope_confirmed);
    Result<std::optional<std::uint64_t>> review_tab_selection(Json payload, MonoTime deadline);
    Status decide_tab_selection(std::string_view action_id, std::uint64_t index, bool scope_confirmed);
    Status decide_window_focus(std::string_view action_id, std::string_view phase, std::string_view nonce,
                               std::optional<std::uint64_t> index, bool confirmed);

    // ---- clipboard ----
    Status set_clipboard_requested();
    Result<bool> review_clipboard(Json payload, MonoTime deadline);
    Result<bool> review_clipboard_write(Json payload, MonoTime deadline);
    Result<bool> review_selected_text_copy(std::string_view phase, Json payload, MonoTime deadline);
    Status decide_clipboard(std::string_view action_id, std::string_view phase, std::string_view nonce,
                            bool confirmed);
    Status decide_clipboard_write(std::string_view action_id, std::string_view nonce, bool confirmed);
    Status decide_selected_text_copy(std::string_view action_id, std::string_view phase, std::string_view nonce,
                                     bool confirmed);

    // ---- created-file reveal, calendar deletion, document viewer ----
    Result<std::optional<CreatedSelection>> review_created_reveal(const std::vector<Json>& choices,
                                                                  MonoTime deadline);
    Status decide_created_reveal(std::string_view action_id, std::uint64_t index, std::string_view nonce,
                                 bool consent);
    Result<bool> review_calendar_delete(Json args, MonoTime deadline);
    Result<bool> review_document_viewer(std::string_view tool, Json args, MonoTime deadline);

    // ---- task scope and routine read ----
    Status set_task_scope_request(std::vector<std::string> names);
    Result<std::optional<std::vector<std::string>>> take_task_scope_request();
    Result<bool> review_task_scope(Json summary, MonoTime deadline);
    Status decide_task_scope(std::string_view action_id, std::string_view nonce, bool confirmed);
    Status set_routine_request(std::vector<Json> requests);
    Result<std::optional<std::vector<Json>>> take_routine_request();
    Result<bool> review_routine_read(Json summary, MonoTime deadline);
    Status decide_routine_read(std::string_view action_id, std::string_view nonce, bool confirmed);

    // ---- existing local file ----
    Result<std::optional<Json>> review_local_file(std::string_view tool, Json args, MonoTime deadline);
    Status decide_local_file(std::string_view tool, std::string_view action_id, std::string_view phase,
                             std::string_view nonce, std::optional<Json> choice, bool confirmed);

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
