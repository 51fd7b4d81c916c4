// Clipboard reviews: every clipboard step of a run is approved with a fresh,
// exact consent naming its phase and one-time nonce.

#include "features/clipboard/api/clipboard_review.hpp"

#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::is_text;
using review::member;
using review::str;

namespace {
constexpr std::string_view kClipboardAlreadyRequested = "Clipboard already requested";
constexpr std::string_view kInvalidClipboardReview = "Invalid private clipboard review";
constexpr std::string_view kInvalidClipboardPreview = "Invalid exact clipboard preview";
constexpr std::string_view kInvalidCopyReview = "Invalid private copy review";
constexpr std::string_view kCapturedTextRequired = "Exact immutable captured text required";
constexpr std::string_view kClipboardReviewUnavailable = "Clipboard review unavailable";
constexpr std::string_view kClipboardApprovalUnavailable = "Clipboard approval unavailable";
constexpr std::string_view kCopyReviewUnavailable = "Private copy review unavailable";
constexpr std::string_view kCopyApprovalUnavailable = "Private copy approval unavailable";
constexpr std::string_view kNoClipboardReview = "No private clipboard review";
constexpr std::string_view kNoClipboardWriteReview = "No clipboard write review";
constexpr std::string_view kNoCopyReview = "No private copy review";
constexpr std::string_view kExactClipboard = "Exact clipboard phase/nonce/content/recipient approval required";
constexpr std::string_view kExactClipboardWrite = "Exact fresh clipboard replacement consent required";
constexpr std::string_view kExactCopy = "Exact current copy phase and nonce approval required";

bool text_of_size(const Json& v, std::size_t min, std::size_t max) {
    return v.is_string() && v.get_ref<const std::string&>().size() >= min && v.get_ref<const std::string&>().size() <= max;
}
Result<bool> post_and_wait(NativeRun& run, std::string_view tool, Json args, MonoTime deadline,
                           std::string_view lock_broken, Status (*under_lock)(NativeRun&, MonoTime) = nullptr) {
    const std::string action_id =
        TRY(review::post(run, tool, std::move(args), deadline, {lock_broken, kAnotherApprovalPending}, under_lock));
    review::Clear clear(run, action_id);
    const Decision decision = TRY(run.wait_for_decision(action_id, deadline));
    return decision == Decision::allow;
}
}  // namespace

bool clipboard_requested(NativeRun& run) { return run.extension<ClipboardRequest>().requested.load(); }

Status set_clipboard_requested(NativeRun& run) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    if (run.extension<ClipboardRequest>().requested.exchange(true)) return base::fail(str(kClipboardAlreadyRequested));
    return base::ok();
}

Result<bool> review_clipboard(NativeRun& run, Json payload, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    const Json& phase = member(payload, "phase");
    if (!run.extension<ClipboardRequest>().requested.load() || !(is_text(phase, "read") || is_text(phase, "send")) ||
        !review::nonempty_string(payload, "nonce") || review::compact_size(payload) > 262'144)
        return base::fail(str(kInvalidClipboardReview));
    return post_and_wait(run, "clipboard_main_local", std::move(payload), deadline, kClipboardReviewUnavailable);
}

Result<bool> review_clipboard_write(NativeRun& run, Json payload, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    if (!review::nonempty_string(payload, "nonce") || !text_of_size(member(payload, "text"), 1, 16'384) ||
        review::compact_size(payload) > 131'072)
        return base::fail(str(kInvalidClipboardPreview));
    return post_and_wait(run, "clipboard_write_local", std::move(payload), deadline, kClipboardApprovalUnavailable);
}

Result<bool> review_selected_text_copy(NativeRun& run, std::string_view phase, Json payload, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    if ((phase != "effect" && phase != "read") || !payload.is_object() || !review::nonempty_string(payload, "nonce") ||
        review::compact_size(payload) > 131'072)
        return base::fail(str(kInvalidCopyReview));
    if (phase == "effect" && !text_of_size(member(payload, "text"), 1, 16'384))
        return base::fail(str(kCapturedTextRequired));
    payload["phase"] = phase;
    return post_and_wait(run, "selected_text_copy_local", std::move(payload), deadline, kCopyReviewUnavailable,
                         [](NativeRun& run, MonoTime d) { return check_execute_boundary(run, d); });
}

Status decide_clipboard(NativeRun& run, std::string_view action_id, std::string_view phase, std::string_view nonce,
                                   bool confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kClipboardReviewUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoClipboardReview));
        const Json& args = member(slot->approval, "args");
        if (!confirmed || !run.extension<ClipboardRequest>().requested.load() || !review::fresh(*slot, action_id, "clipboard_main_local") ||
            !is_text(member(args, "phase"), phase) || !is_text(member(args, "nonce"), nonce))
            return base::fail(str(kExactClipboard));
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

Status decide_clipboard_write(NativeRun& run, std::string_view action_id, std::string_view nonce, bool confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    {
        auto guard = TRY(run.pending.lock_or(str(kClipboardApprovalUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoClipboardWriteReview));
        if (!confirmed || !review::fresh(*slot, action_id, "clipboard_write_local") ||
            !is_text(member(member(slot->approval, "args"), "nonce"), nonce) || run.finished.load() ||
            run.cancel_requested.load())
            return base::fail(str(kExactClipboardWrite));
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

Status decide_selected_text_copy(NativeRun& run, std::string_view action_id, std::string_view phase, std::string_view nonce,
                                            bool confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kCopyApprovalUnavailable)));
        TRY(review::decide_boundary(run));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoCopyReview));
        const Json& args = member(slot->approval, "args");
        if (!confirmed || (phase != "effect" && phase != "read") ||
            !review::fresh(*slot, action_id, "selected_text_copy_local") || !is_text(member(args, "phase"), phase) ||
            !is_text(member(args, "nonce"), nonce))
            return base::fail(str(kExactCopy));
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

}  // namespace native_agent_core
