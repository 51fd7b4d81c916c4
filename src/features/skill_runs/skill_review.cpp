// Saved-skill steps: each local step of a replayed skill waits for the user's
// exact approval of that step and phase; and the run's private recovery receipt.

#include "features/skill_runs/api/skill_review.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "features/desktop_pointer/api/saved_click_point.hpp"
#include "features/skill_runs/api/skill_input.hpp"
#include "core/run/review_channel.hpp"

namespace native_agent_core {

using namespace std::chrono_literals;

using review::is_text;
using review::is_true;
using review::member;
using review::str;
using review::unsigned_of;

namespace {
constexpr std::string_view kInvalidSkillReview = "Invalid bounded local skill review";
constexpr std::string_view kObservationRequired = "Actual current observation required";
constexpr std::string_view kPrivateReviewUnavailable = "Private review unavailable";
constexpr std::string_view kSkillDisappeared = "Skill review disappeared";
constexpr std::string_view kSkillChanged = "Skill review changed";
constexpr std::string_view kSkillApprovalUnavailable = "Private skill approval unavailable";
constexpr std::string_view kNoSkillReview = "No current skill review";
constexpr std::string_view kExactSkillStep = "Exact current skill step/phase approval required";
constexpr std::string_view kFreshInputPhase = "Fresh input phase required";
constexpr std::string_view kLocalInputRequired = "Local user input required";
constexpr std::string_view kSavedClickPhase = "Saved click point phase required";
constexpr std::string_view kFreshPoint = "Fresh point required";
constexpr std::string_view kExplicitChoice = "Explicit current choice required";
constexpr std::string_view kChoiceObject = "Choice object required";
constexpr std::string_view kExactAppMode = "Exact app mode required; no path";
constexpr std::string_view kExactTabIndex = "Exact current tab index required";
constexpr std::string_view kExactTabDestination = "Exact current tab and destination required";
constexpr std::string_view kFreshScroll = "Fresh scroll direction required";
constexpr std::string_view kExactScroll = "Exact current scroll axis/direction and single request required";
constexpr std::string_view kUnsupportedStep = "Unsupported saved step";
constexpr std::string_view kEffectNoArguments = "Effect/observation cannot carry replacement arguments";
constexpr std::string_view kPrivateRecoveryUnavailable = "Private recovery unavailable";
constexpr std::size_t kMaxSkillPayload = 36'700'160;  // 35 MiB
constexpr std::array<std::string_view, 7> kPhases = {"point",  "input",      "select",          "effect",
                                                     "read_target", "observation", "read_observation"};

bool known_phase(std::string_view phase) { return std::find(kPhases.begin(), kPhases.end(), phase) != kPhases.end(); }
bool actual_observation(const Json& payload) {
    const Json& url = member(payload, "dataUrl");
    if (!url.is_string() || url.get_ref<const std::string&>().size() < 22 ||
        !url.get_ref<const std::string&>().starts_with("data:image/png;base64,"))
        return false;
    if (member(payload, "identity").is_null()) return false;
    for (const char* key : {"width", "height"}) {
        auto v = unsigned_of(member(payload, key));
        if (!v || *v < 1 || *v > 8192) return false;
    }
    return true;
}
bool destination_ok(const Json& v) {
    if (!v.is_string()) return false;
    const auto& text = v.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 8192 && !review::has_control_character(text);
}
Status check_select(const Json& args, const Json& choice) {
    if (!choice.is_object()) return base::fail(str(kChoiceObject));
    const Json& kind = member(args, "kind");
    if (is_text(kind, "App")) {
        if (choice.size() != 2 || !is_text(member(choice, "kind"), "app") || !member(choice, "launch_new").is_boolean())
            return base::fail(str(kExactAppMode));
        return base::ok();
    }
    if (is_text(kind, "Url")) {
        const Json& index = member(choice, "index");
        if (!index.is_number_integer()) return base::fail(str(kExactTabIndex));
        const Json& tabs = member(args, "tabs");
        auto i = unsigned_of(index);
        if (choice.size() != 3 || !is_text(member(choice, "kind"), "url") || !i || !tabs.is_array() ||
            tabs.size() > 32 || *i >= tabs.size() || !destination_ok(member(choice, "destination")))
            return base::fail(str(kExactTabDestination));
        return base::ok();
    }
    if (is_text(kind, "Scroll")) {
        const Json& direction = member(choice, "direction");
        if (!direction.is_string()) return base::fail(str(kFreshScroll));
        const Json& axis = member(args, "axis");
        const auto& d = direction.get_ref<const std::string&>();
        const bool matches = (is_text(axis, "horizontal") && (d == "left" || d == "right")) ||
                             (is_text(axis, "vertical") && (d == "up" || d == "down"));
        auto steps = unsigned_of(member(choice, "steps"));
        if (choice.size() != 3 || !is_text(member(choice, "kind"), "scroll") || !steps || *steps != 1 || !matches)
            return base::fail(str(kExactScroll));
        return base::ok();
    }
    return base::fail(str(kUnsupportedStep));
}
}  // namespace

Result<std::optional<Json>> review_skill_local(NativeRun& run, std::string_view phase, Json payload, std::uint64_t step,
                                                          MonoTime deadline) {
    deadline = std::min(deadline, base::mono_now() + 300s);
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    if (!known_phase(phase) || !is_true(member(payload, "localOnly")) ||
        review::compact_size(payload) > kMaxSkillPayload)
        return base::fail(str(kInvalidSkillReview));
    if (phase == "observation" && !actual_observation(payload)) return base::fail(str(kObservationRequired));
    payload["stepIndex"] = step;
    payload["phase"] = phase;
    const std::string action_id = TRY(review::post(run, "skill_local", std::move(payload), deadline,
                                                   {kApprovalUnavailable, kAnotherApprovalPending}));
    review::Clear clear(run, action_id);
    auto approval = TRY(
        review::wait_own(run, action_id, deadline, {kPrivateReviewUnavailable, kSkillDisappeared, kSkillChanged}));
    if (!approval) return std::optional<Json>{};
    return std::optional<Json>(member(*approval, "selectedChoice"));
}

Status decide_skill_local(NativeRun& run, std::string_view action_id, std::uint64_t step, std::string_view phase,
                                     std::optional<Json> choice, bool approve) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kSkillApprovalUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoSkillReview));
        const Json& args = member(slot->approval, "args");
        auto stored_step = unsigned_of(member(args, "stepIndex"));
        if (!approve || slot->action_id != action_id || slot->decision != Decision::none ||
            review::reached(slot->expires) || !is_text(member(slot->approval, "tool"), "skill_local") ||
            !stored_step || *stored_step != step || !is_text(member(args, "phase"), phase) || !known_phase(phase))
            return base::fail(str(kExactSkillStep));

        Json selected;
        if (phase == "input") {
            if (!is_text(member(args, "kind"), "FreshInput")) return base::fail(str(kFreshInputPhase));
            if (!choice) return base::fail(str(kLocalInputRequired));
            TRY(native_skill_input::text(*choice));
            selected = *choice;
        } else if (phase == "point") {
            if (!is_text(member(args, "kind"), "LeftClick")) return base::fail(str(kSavedClickPhase));
            if (!choice) return base::fail(str(kFreshPoint));
            TRY(native_saved_click::point(args, *choice));
            selected = *choice;
        } else if (phase == "select") {
            if (!choice) return base::fail(str(kExplicitChoice));
            TRY(check_select(args, *choice));
            selected = *choice;
        } else {
            if (choice) return base::fail(str(kEffectNoArguments));
            selected = Json{{"approved", true}};
        }
        slot->approval["selectedChoice"] = std::move(selected);
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

Status set_private_skill_recovery(NativeRun& run, std::uint64_t step, std::string_view text, std::string_view status) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    Json receipt = TRY(native_skill_input::receipt(step, text, status));
    auto guard = TRY(run.extension<SkillRecovery>().receipt.lock_or(str(kPrivateRecoveryUnavailable)));
    guard.get() = std::move(receipt);
    return base::ok();
}

Result<Json> get_private_skill_recovery(NativeRun& run) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    auto guard = TRY(run.extension<SkillRecovery>().receipt.lock_or(str(kPrivateRecoveryUnavailable)));
    return guard.get();
}

}  // namespace native_agent_core
