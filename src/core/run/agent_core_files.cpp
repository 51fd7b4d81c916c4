// Reviews of local file effects: revealing a created file, deleting a calendar
// event, the document viewer's stages, and opening or revealing an existing
// file the user picks.

#include <array>
#include <algorithm>

#include "core/run/run_record.hpp"
#include "core/run/review_channel.hpp"
#include "features/workspace_files/api/existing_file_reveal_choice.hpp"

namespace native_agent_core {

using review::is_text;
using review::is_true;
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
constexpr std::string_view kUnknownViewer = "Unknown viewer approval";
constexpr std::string_view kInvalidFileReview = "Invalid private file review";
constexpr std::string_view kFileReviewUnavailable = "Private file review unavailable";
constexpr std::string_view kFileReviewEnded = "Private file review ended";
constexpr std::string_view kFileReviewChanged = "Private file review changed";
constexpr std::string_view kNoFileReview = "No private file review";
constexpr std::string_view kExactFile = "Exact current local file phase/nonce approval required";
constexpr std::string_view kPathRequired = "Private user path required";
constexpr std::string_view kEffectNoChoice = "Effect cannot replace the selected file";
constexpr std::string_view kUnknownFilePhase = "Unknown private file phase";

constexpr std::array<std::string_view, 4> kViewerTools = {
    "document_viewer_source_local", "document_viewer_screen_local", "document_viewer_save_local",
    "document_viewer_receipt_local"};
}  // namespace

// ---- created-file reveal ----------------------------------------------------

Result<std::optional<CreatedSelection>> NativeRun::review_created_reveal(const std::vector<Json>& choices,
                                                                         MonoTime deadline) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(*this, deadline));
    if (choices.empty() || choices.size() > 8) return base::fail(str(kInvalidRevealChoices));
    for (const Json& choice : choices) {
        if (!review::nonempty_string(choice, "nonce") || !is_text(member(choice, "runId"), id))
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
    const std::string action_id = TRY(review::post(*this, "reveal_created_local", std::move(args), deadline,
                                                   {kRevealUnavailable, kAnotherApprovalPending}));
    review::Clear clear(*this, action_id);
    auto approval =
        TRY(review::wait_own(*this, action_id, deadline, {kRevealUnavailable, kRevealDisappeared, kRevealChanged}));
    if (!approval) return std::optional<CreatedSelection>{};
    auto index = unsigned_of(member(*approval, "selectedIndex"));
    if (!index) return base::fail(str(kSelectionMissing));
    const Json& nonce = member(*approval, "selectedNonce");
    if (!nonce.is_string()) return base::fail(str(kSelectionNonceMissing));
    return std::optional<CreatedSelection>(CreatedSelection{*index, nonce.get<std::string>()});
}

Status NativeRun::decide_created_reveal(std::string_view action_id, std::uint64_t index, std::string_view nonce,
                                       bool consent) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(*this));
    {
        auto guard = pending.lock();
        if (!guard) return base::fail(str(kRevealUnavailable));
        auto& slot = guard->get();
        if (!slot) return base::fail(str(kNoRevealReview));
        const Json& choices = member(member(slot->approval, "args"), "choices");
        if (!consent || !review::fresh(*slot, action_id, "reveal_created_local") || !choices.is_array() ||
            index >= choices.size() || !is_text(member(choices[index], "nonce"), nonce))
            return base::fail(str(kExactReveal));
        slot->approval["selectedIndex"] = index;
        slot->approval["selectedNonce"] = nonce;
        slot->decision = Decision::allow;
    }
    wake();
    return base::ok();
}

// ---- calendar deletion and document viewer ----------------------------------

Result<bool> NativeRun::review_calendar_delete(Json args, MonoTime deadline) {
    return review::allow_or_deny(*this, true, "calendar_delete_local", std::move(args), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

Result<bool> NativeRun::review_document_viewer(std::string_view tool, Json args, MonoTime deadline) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    if (std::find(kViewerTools.begin(), kViewerTools.end(), tool) == kViewerTools.end())
        return base::fail(str(kUnknownViewer));
    return review::allow_or_deny(*this, true, tool, std::move(args), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

// ---- existing local file ----------------------------------------------------

Result<std::optional<Json>> NativeRun::review_local_file(std::string_view tool, Json args, MonoTime deadline) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(*this, deadline));
    const Json& phase = member(args, "phase");
    if (!review::nonempty_string(args, "nonce") || !(is_text(phase, "select") || is_text(phase, "effect")) ||
        review::compact_size(args) > 16'384)
        return base::fail(str(kInvalidFileReview));
    const std::string action_id =
        TRY(review::post(*this, tool, std::move(args), deadline, {kFileReviewUnavailable, kAnotherApprovalPending},
                         [](NativeRun& run, MonoTime d) { return check_execute_boundary(run, d); }));
    review::Clear clear(*this, action_id);
    auto approval = TRY(
        review::wait_own(*this, action_id, deadline, {kFileReviewUnavailable, kFileReviewEnded, kFileReviewChanged}));
    if (!approval) return std::optional<Json>{};
    return std::optional<Json>(member(*approval, "selectedChoice"));
}

Status NativeRun::decide_local_file(std::string_view tool, std::string_view action_id, std::string_view phase,
                                    std::string_view nonce, std::optional<Json> choice, bool confirmed) {
    if (kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(*this));
    {
        auto guard = pending.lock();
        if (!guard) return base::fail(str(kFileReviewUnavailable));
        auto& slot = guard->get();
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
    wake();
    return base::ok();
}

}  // namespace native_agent_core
