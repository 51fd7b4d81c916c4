// Semantic desktop effects (save, quit, a named key, …) and window focus:
// each waits for the user's fresh consent naming exactly that effect or phase.

#include "features/desktop_controls/api/desktop_review.hpp"

#include <algorithm>
#include <array>

#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::is_text;
using review::member;
using review::str;

namespace {
constexpr std::string_view kNoSemanticReview = "No semantic review";
constexpr std::string_view kExactEffect = "Exact fresh effect approval required";
constexpr std::string_view kWindowUnavailable = "Window review unavailable";
constexpr std::string_view kNoWindowReview = "No private window review";
constexpr std::string_view kExactWindow = "Exact window phase/nonce consent required";
constexpr std::string_view kNoIndexAccepted = "No index accepted for this consent phase";
constexpr std::string_view kIndexRequired = "Exact index required";
constexpr std::string_view kUnknownWindow = "Unknown local window index";
constexpr std::array<std::string_view, 9> kPlainEffects = {
    "save", "quit", "close", "close_tab", "select_app", "read_continuation", "observe_continuation",
    "transmit_continuation", "delete_text_selection"};
constexpr std::array<std::string_view, 13> kKeys = {"Tab",      "ShiftTab", "ArrowUp", "ArrowDown", "ArrowLeft",
                                                    "ArrowRight", "Home",   "End",     "PageUp",    "PageDown",
                                                    "Escape",   "Enter",    "Space"};

bool effect_allowed(std::string_view effect, const Json& args) {
    if (std::find(kPlainEffects.begin(), kPlainEffects.end(), effect) != kPlainEffects.end()) return true;
    constexpr std::string_view prefix = "key:";
    if (!effect.starts_with(prefix)) return false;
    const std::string_view key = effect.substr(prefix.size());
    return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end() && is_text(member(args, "key"), key);
}
}  // namespace

Result<bool> review_semantic_action(NativeRun& run, Json payload, MonoTime deadline) {
    return review::allow_or_deny(run, true, "desktop_semantic_local", std::move(payload), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

Status decide_semantic(NativeRun& run, std::string_view action_id, std::string_view effect, bool effect_confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kApprovalUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoSemanticReview));
        const Json& args = member(slot->approval, "args");
        if (!effect_confirmed || !review::fresh(*slot, action_id, "desktop_semantic_local") ||
            !is_text(member(args, "semanticAction"), effect) || !effect_allowed(effect, args))
            return base::fail(str(kExactEffect));
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

Status decide_window_focus(NativeRun& run, std::string_view action_id, std::string_view phase, std::string_view nonce,
                                      std::optional<std::uint64_t> index, bool confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kWindowUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoWindowReview));
        const Json& args = member(slot->approval, "args");
        if (!confirmed || !review::fresh(*slot, action_id, "window_focus_local") || !is_text(member(args, "phase"), phase) ||
            !is_text(member(args, "nonce"), nonce))
            return base::fail(str(kExactWindow));
        std::uint64_t selected = 0;
        if (phase == "read" || phase == "effect") {
            if (index) return base::fail(str(kNoIndexAccepted));
        } else if (phase == "choose") {
            if (!index) return base::fail(str(kIndexRequired));
            const Json& windows = member(member(args, "payload"), "windows");
            if (!windows.is_array() || *index >= windows.size() || windows.size() > 16)
                return base::fail(str(kUnknownWindow));
            selected = *index;
        } else {
            return base::fail(str(kNoIndexAccepted));
        }
        slot->approval["selectedIndex"] = selected;
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

}  // namespace native_agent_core
