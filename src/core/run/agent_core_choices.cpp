// Allow-or-deny reviews (semantic actions, visual transmissions, image edits,
// capture saves) and the local choices of app intent, tab selection and
// window focus.

#include <array>
#include <algorithm>

#include "core/run/run_record.hpp"
#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::member;
using review::str;
using review::is_text;
using review::is_true;
using review::unsigned_of;

namespace {
constexpr std::string_view kNoSemanticReview = "No semantic review";
constexpr std::string_view kExactEffect = "Exact fresh effect approval required";
constexpr std::string_view kAppIntentDisappeared = "App intent disappeared";
constexpr std::string_view kAppIntentChanged = "App intent changed";
constexpr std::string_view kAppIntentMissing = "Exact app intent missing";
constexpr std::string_view kNoAppIntent = "No private app intent";
constexpr std::string_view kExactAppIntent = "Exact fresh local app intent required";
constexpr std::string_view kInvalidTabList = "Invalid bounded private tab list";
constexpr std::string_view kTabDisappeared = "Tab selection disappeared";
constexpr std::string_view kTabChanged = "Tab selection changed";
constexpr std::string_view kIndexMissing = "Exact selected index missing";
constexpr std::string_view kNoTabSelection = "No private tab selection";
constexpr std::string_view kExactTab = "Exact fresh local tab selection required";
constexpr std::string_view kWindowUnavailable = "Window review unavailable";
constexpr std::string_view kNoWindowReview = "No private window review";
constexpr std::string_view kExactWindow = "Exact window phase/nonce consent required";
constexpr std::string_view kNoIndexAccepted = "No index accepted for this consent phase";
constexpr std::string_view kIndexRequired = "Exact index required";
constexpr std::string_view kUnknownWindow = "Unknown local window index";
constexpr std::string_view kAppIntentWarning =
    "Choose new-process launch or exact existing-app focus, then the native OS picker. Selection is not execution "
    "approval. App may restore documents or use accounts/network; new process may duplicate instances. No arbitrary "
    "arguments, retry or model-supplied path.";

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

// ---- allow-or-deny family ---------------------------------------------------

Result<bool> NativeRun::review_semantic_action(Json payload, MonoTime deadline) {
    return review::allow_or_deny(*this, true, "desktop_semantic_local", std::move(payload), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

Result<bool> NativeRun::review_visual_transmission(Json payload, MonoTime deadline) {
    return review::allow_or_deny(*this, true, "desktop_click_model_transmit", std::move(payload), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

Result<bool> NativeRun::review_image_edit(Json payload, MonoTime deadline) {
    return review::allow_or_deny(*this, false, "image_edit_transmit", std::move(payload), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

Result<bool> NativeRun::review_capture_pdf(Json payload, MonoTime deadline) {
    return review::allow_or_deny(*this, false, "capture_pdf_save_local", std::move(payload), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

Status NativeRun::decide_semantic(std::string_view action_id, std::string_view effect, bool effect_confirmed) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(*this));
    {
        auto guard = pending.lock();
        if (!guard) return base::fail(str(kApprovalUnavailable));
        auto& slot = guard->get();
        if (!slot) return base::fail(str(kNoSemanticReview));
        const Json& args = member(slot->approval, "args");
        if (!effect_confirmed || !review::fresh(*slot, action_id, "desktop_semantic_local") ||
            !is_text(member(args, "semanticAction"), effect) || !effect_allowed(effect, args))
            return base::fail(str(kExactEffect));
        slot->decision = Decision::allow;
    }
    wake();
    return base::ok();
}

// ---- app intent -------------------------------------------------------------

Result<std::optional<bool>> NativeRun::review_app_intent(MonoTime deadline) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(*this, deadline));
    Json args = Json::object();
    args["localOnly"] = true;
    args["appIntentOnly"] = true;
    args["warning"] = kAppIntentWarning;
    const std::string action_id = TRY(review::post(*this, "selected_app_intent_local", std::move(args), deadline,
                                                   {kApprovalUnavailable, kAnotherApprovalPending}));
    review::Clear clear(*this, action_id);
    auto approval = TRY(
        review::wait_own(*this, action_id, deadline, {kApprovalUnavailable, kAppIntentDisappeared, kAppIntentChanged}));
    if (!approval) return std::optional<bool>{};
    const Json& launch_new = member(*approval, "launchNew");
    if (!launch_new.is_boolean()) return base::fail(str(kAppIntentMissing));
    return std::optional<bool>(launch_new.get<bool>());
}

Status NativeRun::decide_app_intent(std::string_view action_id, bool launch_new, bool scope_confirmed) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(*this));
    {
        auto guard = pending.lock();
        if (!guard) return base::fail(str(kApprovalUnavailable));
        auto& slot = guard->get();
        if (!slot) return base::fail(str(kNoAppIntent));
        if (!scope_confirmed || !review::fresh(*slot, action_id, "selected_app_intent_local"))
            return base::fail(str(kExactAppIntent));
        slot->approval["launchNew"] = launch_new;
        slot->decision = Decision::allow;
    }
    wake();
    return base::ok();
}

// ---- tab selection ----------------------------------------------------------

Result<std::optional<std::uint64_t>> NativeRun::review_tab_selection(Json payload, MonoTime deadline) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(*this, deadline));
    const Json& tabs = member(payload, "tabs");
    if (!is_true(member(payload, "localOnly")) || !tabs.is_array() || tabs.empty() || tabs.size() > 32 ||
        review::compact_size(payload) > 300'000)
        return base::fail(str(kInvalidTabList));
    const std::string action_id = TRY(review::post(*this, "browser_tab_select_local", std::move(payload), deadline,
                                                   {kApprovalUnavailable, kAnotherApprovalPending}));
    review::Clear clear(*this, action_id);
    auto approval =
        TRY(review::wait_own(*this, action_id, deadline, {kApprovalUnavailable, kTabDisappeared, kTabChanged}));
    if (!approval) return std::optional<std::uint64_t>{};
    auto index = unsigned_of(member(*approval, "selectedIndex"));
    if (!index) return base::fail(str(kIndexMissing));
    return std::optional<std::uint64_t>(*index);
}

Status NativeRun::decide_tab_selection(std::string_view action_id, std::uint64_t index, bool scope_confirmed) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(*this));
    {
        auto guard = pending.lock();
        if (!guard) return base::fail(str(kApprovalUnavailable));
        auto& slot = guard->get();
        if (!slot) return base::fail(str(kNoTabSelection));
        const Json& tabs = member(member(slot->approval, "args"), "tabs");
        if (!scope_confirmed || !review::fresh(*slot, action_id, "browser_tab_select_local") || !tabs.is_array() ||
            index >= tabs.size() || tabs.size() > 32)
            return base::fail(str(kExactTab));
        slot->approval["selectedIndex"] = index;
        slot->decision = Decision::allow;
    }
    wake();
    return base::ok();
}

// ---- window focus -----------------------------------------------------------

Status NativeRun::decide_window_focus(std::string_view action_id, std::string_view phase, std::string_view nonce,
                                      std::optional<std::uint64_t> index, bool confirmed) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(*this));
    {
        auto guard = pending.lock();
        if (!guard) return base::fail(str(kWindowUnavailable));
        auto& slot = guard->get();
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
    wake();
    return base::ok();
}

}  // namespace native_agent_core
