// Reviews of local file effects: revealing a created file, and opening or
// revealing an existing file the user picks.

#include "features/workspace_files/api/file_reviews.hpp"

#include "features/workspace_files/api/existing_file_reveal_choice.hpp"
#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::is_text;
using review::member;
using review::str;
using review::unsigned_of;

namespace {
constexpr std::string_view kInvalidRevealChoices = "Invalid private reveal choices";
constexpr std::string_view kRevealChoicesUnwritable = "Invalid reveal choices";
constexpr std::string_view kRevealUnavailable = "Reveal review unavailable";
constexpr std::string_view kRevealDisappeared = "Reveal review disappeared";
constexpr std::string_view kRevealChanged = "Reveal review changed";
constexpr std::string_view kSelectionMissing = "Selection missing";
constexpr std::string_view kSelectionNonceMissing = "Selection nonce missing";
constexpr std::string_view kNoRevealReview = "No reveal review";
constexpr std::string_view kExactReveal = "Exact local result selection and fresh consent required";
constexpr std::string_view kInvalidFileReview = "Invalid private file review";
constexpr std::string_view kFileReviewUnavailable = "Private file review unavailable";
constexpr std::string_view kFileReviewEnded = "Private file review ended";
constexpr std::string_view kFileReviewChanged = "Private file review changed";
constexpr std::string_view kNoFileReview = "No private file review";
constexpr std::string_view kExactFile = "Exact current local file phase/nonce approval required";
constexpr std::string_view kPathRequired = "Private user path required";
constexpr std::string_view kEffectNoChoice = "Effect cannot replace the selected file";
constexpr std::string_view kUnknownFilePhase = "Unknown private file phase";
}  // namespace

Result<std::optional<CreatedSelection>> review_created_reveal(NativeRun& run, const std::vector<Json>& choices,
                                                                         MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    if (choices.empty() || choices.size() > 8) return base::fail(str(kInvalidRevealChoices));
    for (const Json& choice : choices) {
        if (!review::nonempty_string(choice, "nonce") || !is_text(member(choice, "runId"), run.id))
            return base::fail(str(kInvalidRevealChoices));
    }
    Json list(choices);
    std::size_t size = 0;
    try {
        size = list.dump().size();
    } catch (const Json::exception&) {
        return base::fail(str(kRevealChoicesUnwritable));  // text that is not UTF-8
    }
    if (size > 65'536) return base::fail(str(kInvalidRevealChoices));
    Json args = Json::object();
    args["choices"] = std::move(list);
    const std::string action_id = TRY(review::post(run, "reveal_created_local", std::move(args), deadline,
                                                   {kRevealUnavailable, kAnotherApprovalPending}));
    review::Clear clear(run, action_id);
    auto approval =
        TRY(review::wait_own(run, action_id, deadline, {kRevealUnavailable, kRevealDisappeared, kRevealChanged}));
    if (!approval) return std::optional<CreatedSelection>{};
    auto index = unsigned_of(member(*approval, "selectedIndex"));
    if (!index) return base::fail(str(kSelectionMissing));
    const Json& nonce = member(*approval, "selectedNonce");
    if (!nonce.is_string()) return base::fail(str(kSelectionNonceMissing));
    return std::optional<CreatedSelection>(CreatedSelection{*index, nonce.get<std::string>()});
}

Status decide_created_reveal(NativeRun& run, std::string_view action_id, std::uint64_t index, std::string_view nonce,
                                       bool consent) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kRevealUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoRevealReview));
        const Json& choices = member(member(slot->approval, "args"), "choices");
        if (!consent || !review::fresh(*slot, action_id, "reveal_created_local") || !choices.is_array() ||
            index >= choices.size() || !is_text(member(choices[index], "nonce"), nonce))
            return base::fail(str(kExactReveal));
        slot->approval["selectedIndex"] = index;
        slot->approval["selectedNonce"] = nonce;
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

Result<std::optional<Json>> review_local_file(NativeRun& run, std::string_view tool, Json args, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    const Json& phase = member(args, "phase");
    if (!review::nonempty_string(args, "nonce") || !(is_text(phase, "select") || is_text(phase, "effect")) ||
        review::compact_size(args) > 16'384)
        return base::fail(str(kInvalidFileReview));
    const std::string action_id =
        TRY(review::post(run, tool, std::move(args), deadline, {kFileReviewUnavailable, kAnotherApprovalPending},
                         [](NativeRun& run, MonoTime d) { return check_execute_boundary(run, d); }));
    review::Clear clear(run, action_id);
    auto approval = TRY(
        review::wait_own(run, action_id, deadline, {kFileReviewUnavailable, kFileReviewEnded, kFileReviewChanged}));
    if (!approval) return std::optional<Json>{};
    return std::optional<Json>(member(*approval, "selectedChoice"));
}

Status decide_local_file(NativeRun& run, std::string_view tool, std::string_view action_id, std::string_view phase,
                                    std::string_view nonce, std::optional<Json> choice, bool confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kFileReviewUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoFileReview));
        const Json& args = member(slot->approval, "args");
        if (!confirmed || !review::fresh(*slot, action_id, tool) || !is_text(member(args, "phase"), phase) ||
            !is_text(member(args, "nonce"), nonce))
            return base::fail(str(kExactFile));
        Json selected;
        if (phase == "select") {
            if (!choice) return base::fail(str(kPathRequired));
            TRY(native_existing_file_reveal::choice(*choice));
            selected = std::move(*choice);
        } else if (phase == "effect") {
            if (choice) return base::fail(str(kEffectNoChoice));
            selected = Json{{"nonce", nonce}};
        } else {
            return base::fail(str(kUnknownFilePhase));
        }
        slot->approval["selectedChoice"] = std::move(selected);
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

}  // namespace native_agent_core
