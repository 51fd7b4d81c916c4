#include "core/run/run_record.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/rfc3339.hpp"
#include "base/uuid.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/run/review_channel.hpp"

namespace native_agent_core {

using namespace std::chrono_literals;
using review::str;

namespace {
constexpr auto kPollInterval = 25ms;

constexpr std::array<std::string_view, 18> kDedicatedKinds = {
    "skill_local",
    "desktop_click_local",
    "desktop_double_click_local",
    "desktop_click_proposed_local",
    "desktop_right_click_proposed_local",
    "desktop_drag_proposed_local",
    "desktop_semantic_local",
    "selected_app_intent_local",
    "browser_tab_select_local",
    "window_focus_local",
    "clipboard_main_local",
    "clipboard_write_local",
    "selected_text_copy_local",
    "reveal_created_local",
    "task_file_scope_local",
    "routine_read_scope_local",
    "open_document_local",
    "reveal_existing_local",
};

// Pending decisions that a cancel withdraws at once: their waiters are the
// local flows that read the slot themselves.
constexpr std::array<std::string_view, 4> kDroppedOnCancel = {
    "window_focus_local", "open_document_local", "reveal_existing_local", "selected_text_copy_local"};

bool contains(auto const& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

std::string_view kind_name(RunKind kind) { return kind == RunKind::main ? "main" : "worker"; }

bool is_dedicated_kind(std::string_view tool) { return contains(kDedicatedKinds, tool); }

std::string expires_at_text(MonoTime deadline) {
    const auto now = base::mono_now();
    const auto left = deadline > now ? deadline - now : base::Duration::zero();
    return base::rfc3339_utc(base::wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

NativeRun::NativeRun(std::string run_id, RunKind run_kind)
    : id(std::move(run_id)), kind(run_kind) {}

bool NativeRun::is_auxiliary() const {
    auto slot = auxiliary_slot.get();
    return slot && *slot != 0;
}

void NativeRun::wake() {
    {
        std::lock_guard<std::mutex> lock(waker_.mu);
        ++waker_.generation;
    }
    waker_.cv.notify_all();
}

// ---- run record -------------------------------------------------------------

Status check_execute_boundary(const NativeRun& run, MonoTime deadline) {
    if (run.cancel_requested.load() || run.finished.load()) return base::fail(str(kRunCancelled));
    if (base::mono_now() >= deadline) return base::fail(str(kDeadlineExpired));
    return base::ok();
}

Status claim_native_run_slot(std::optional<RunRef>& slot, RunRef run, bool admission_blocked) {
    if (admission_blocked) return base::fail(str(kSlotBusy));
    if (!slot || !*slot || (*slot)->finished.load()) {
        slot = std::move(run);
        return base::ok();
    }
    return base::fail(str(kSlotBusy));
}

Json NativeRun::event(std::string_view type, Json fields) {
    if (fields.is_null()) fields = Json::object();
    if (is_auxiliary()) fields["auxiliaryText"] = true;
    fields["runId"] = id;
    fields["runKind"] = kind_name(kind);
    fields["type"] = type;
    fields["sequence"] = sequence.fetch_add(1) + 1;
    return fields;
}

Result<Json> NativeRun::status_snapshot() {
    auto snapshot = TRY(pending_approval_snapshot());
    auto guard = TRY(outcome.lock_or(str(kResultUnavailable)));
    const bool is_finished = finished.load();
    Json out;
    if (guard.get()) {
        out = *guard.get();
    } else {
        std::string status = is_finished ? "finished"
                             : cancel_requested.load() ? "cancelling"
                             : snapshot                ? "waiting_approval"
                                                       : "running";
        out = Json{{"status", status}, {"result", nullptr}, {"error", nullptr}};
    }
    out["activeRunKind"] = is_finished ? Json(nullptr) : Json(kind_name(kind));
    out["runId"] = id;
    out["runKind"] = kind_name(kind);
    out["busy"] = !is_finished;
    out["pendingApproval"] = (is_finished || !snapshot) ? Json(nullptr) : *snapshot;
    return out;
}

void NativeRun::request_cancel() {
    cancel_requested.store(true);
    if (auto guard = pending.lock()) {
        auto& slot = guard->get();
        if (slot) {
            const Json& tool = review::member(slot->approval, "tool");
            if (tool.is_string() && contains(kDroppedOnCancel, tool.get<std::string>())) slot.reset();
        }
    }
    wake();
}

void NativeRun::finish() {
    finished.store(true);
    if (auto guard = pending.lock()) guard->get().reset();
    wake();
}

void NativeRun::finish_with_outcome(std::optional<std::string> result, std::optional<std::string> error) {
    const bool cancelled = cancel_requested.load();
    auto guard = outcome.lock();
    if (!guard) {
        finish();
        return;
    }
    const char* status = cancelled ? "cancelled" : !error ? "completed" : "failed";
    Json value{{"status", status},
               {"result", result ? Json(*result) : Json(nullptr)},
               {"error", error ? Json(*error) : Json(nullptr)}};
    guard->get() = std::move(value);
    finish();
}

Status NativeRun::set_guard(RunGuard value) {
    if (!guard.set(std::move(value))) return base::fail(str(kGuardAlreadySet));
    return base::ok();
}

// ---- pending decision -------------------------------------------------------

Result<std::optional<Json>> NativeRun::pending_approval_snapshot() {
    auto guard = TRY(pending.lock_or(str(kApprovalStateUnavailable)));
    const auto& slot = guard.get();
    if (cancel_requested.load() || finished.load() || !slot || slot->decision != Decision::none ||
        base::mono_now() >= slot->expires)
        return std::optional<Json>{};
    return std::optional<Json>(Json{{"runId", id}, {"action", slot->approval}});
}

Result<Decision> NativeRun::wait_for_decision(std::string_view action_id, MonoTime deadline) {
    for (;;) {
        const auto seen = review::generation(*this);
        if (cancel_requested.load()) return base::fail(str(kRunCancelled));
        if (base::mono_now() >= deadline) return base::fail(str(kApprovalTimedOut));
        {
            auto guard = TRY(pending.lock_or(str(kApprovalStateUnavailable)));
            auto& slot = guard.get();
            if (!slot) return base::fail(str(kPendingDisappeared));
            if (slot->action_id != action_id) return base::fail(str(kPendingChanged));
            if (slot->decision != Decision::none) {
                const Decision decision = slot->decision;
                slot.reset();
                return decision;
            }
        }
        review::poll_sleep(*this, seen, deadline);
    }
}

Status NativeRun::decide(std::string_view action_id, bool deny) {
    if (cancel_requested.load() || finished.load()) return base::fail(str(kNoLongerActive));
    {
        auto guard = TRY(pending.lock_or(str(kApprovalStateUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoApprovalPending));
        if (slot->action_id != action_id) return base::fail(str(kActionMismatch));
        if (base::mono_now() >= slot->expires) return base::fail(str(kApprovalExpired));
        if (slot->decision != Decision::none) return base::fail(str(kAlreadyConsumed));
        if (!deny) {
            const Json& tool = review::member(slot->approval, "tool");
            if (tool.is_string() && is_dedicated_kind(tool.get<std::string>()))
                return base::fail(str(kDedicatedKind));
        }
        slot->decision = deny ? Decision::deny : Decision::allow;
    }
    wake();
    return base::ok();
}

// ---- watchdogs --------------------------------------------------------------

void workflow_deadline_watchdog(const std::shared_ptr<WatchdogStop>& stop, RunRef run, MonoTime deadline) {
    std::unique_lock<std::mutex> lock(stop->mu);
    for (;;) {
        if (stop->stop || run->finished.load()) break;
        const auto now = base::mono_now();
        if (now >= deadline) {
            if (!run->finished.load()) run->request_cancel();
            break;
        }
        base::clock().wait_until(stop->cv, lock, deadline, [&] { return stop->stop; });
    }
    lock.unlock();
    run.reset();
}

void child_watchdog(const std::atomic<bool>& done, const std::atomic<bool>& stop, const NativeRun& parent,
                    MonoTime deadline, NativeRun& child) {
    if (done.load()) return;
    for (;;) {
        if (stop.load() || parent.cancel_requested.load() || base::mono_now() >= deadline) break;
        base::clock().sleep_for(10ms);
        if (done.load()) return;
    }
    child.request_cancel();
}

// ---- shared review steps ----------------------------------------------------

namespace review {

bool fresh(const Pending& slot, std::string_view action_id, std::string_view tool) {
    return slot.action_id == action_id && is_text(member(slot.approval, "tool"), tool) &&
           slot.decision == Decision::none && !reached(slot.expires);
}

Status decide_boundary(const NativeRun& run) { return check_execute_boundary(run, base::mono_now() + 1s); }

std::size_t compact_size(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

namespace {
// Decodes one UTF-8 code point; a malformed byte counts as itself.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const base::utf8::Decoded d = base::utf8::decode(text, i);
    if (!d.ok) return static_cast<unsigned char>(text[i++]);
    i += d.length;
    return d.code;
}
}  // namespace

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
    }
    return false;
}

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!base::text::is_white_space(next_code_point(text, i))) return false;
    }
    return true;
}

bool nonempty_string(const Json& object, std::string_view key) {
    const Json& v = member(object, key);
    return v.is_string() && !v.get_ref<const std::string&>().empty();
}

const Json& member(const Json& value, std::string_view key) {
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

std::uint64_t generation(NativeRun& run) {
    std::lock_guard<std::mutex> lock(run.waker().mu);
    return run.waker().generation;
}

void poll_sleep(NativeRun& run, std::uint64_t seen, MonoTime deadline) {
    auto& waker = run.waker();
    std::unique_lock<std::mutex> lock(waker.mu);
    const MonoTime until = std::min(base::mono_now() + kPollInterval, deadline);
    base::clock().wait_until(waker.cv, lock, until, [&] { return waker.generation != seen; });
}

Result<std::string> post(NativeRun& run, std::string_view tool, Json args, MonoTime deadline,
                         const PostTexts& texts, Status (*under_lock)(NativeRun&, MonoTime)) {
    std::string action_id = base::uuid_v4();
    std::string expires_at = expires_at_text(deadline);
    auto guard = TRY(run.pending.lock_or(str(texts.lock_broken)));
    if (under_lock) TRY(under_lock(run, deadline));
    auto& slot = guard.get();
    if (slot) return base::fail(str(texts.taken));
    Json approval = Json::object();
    approval["actionId"] = action_id;
    approval["tool"] = tool;
    approval["args"] = std::move(args);
    approval["expiresAt"] = std::move(expires_at);
    slot = Pending{action_id, deadline, std::move(approval), Decision::none};
    return action_id;
}

Clear::~Clear() {
    if (auto guard = run_.pending.lock()) {
        auto& slot = guard->get();
        if (slot && slot->action_id == action_id_) slot.reset();
    }
}

Result<std::optional<Json>> wait_own(NativeRun& run, const std::string& action_id, MonoTime deadline,
                                     const WaitTexts& texts) {
    for (;;) {
        const auto seen = generation(run);
        TRY(check_execute_boundary(run, deadline));
        {
            auto guard = TRY(run.pending.lock_or(str(texts.lock_broken)));
            auto& slot = guard.get();
            if (!slot) return base::fail(str(texts.disappeared));
            if (slot->action_id != action_id) return base::fail(str(texts.changed));
            if (slot->decision != Decision::none) {
                std::optional<Json> result;
                if (slot->decision == Decision::allow) result = std::move(slot->approval);
                slot.reset();
                return result;
            }
        }
        poll_sleep(run, seen, deadline);
    }
}

Result<bool> allow_or_deny(NativeRun& run, bool refuse_worker, std::string_view tool, Json args,
                           MonoTime deadline, const PostTexts& texts) {
    if (refuse_worker && run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    const std::string action_id = TRY(post(run, tool, std::move(args), deadline, texts));
    Clear clear(run, action_id);
    const Decision decision = TRY(run.wait_for_decision(action_id, deadline));
    return decision == Decision::allow;
}

}  // namespace review
}  // namespace native_agent_core
