// The tab-selection review: the user picks one tab of a bounded private list.

#include "features/browser_tabs/api/tab_selection_review.hpp"

#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::is_true;
using review::member;
using review::str;
using review::unsigned_of;

namespace {
constexpr std::string_view kInvalidTabList = "Invalid bounded private tab list";
constexpr std::string_view kTabDisappeared = "Tab selection disappeared";
constexpr std::string_view kTabChanged = "Tab selection changed";
constexpr std::string_view kIndexMissing = "Exact selected index missing";
constexpr std::string_view kNoTabSelection = "No private tab selection";
constexpr std::string_view kExactTab = "Exact fresh local tab selection required";
}  // namespace

Result<std::optional<std::uint64_t>> review_tab_selection(NativeRun& run, Json payload, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    const Json& tabs = member(payload, "tabs");
    if (!is_true(member(payload, "localOnly")) || !tabs.is_array() || tabs.empty() || tabs.size() > 32 ||
        review::compact_size(payload) > 300'000)
        return base::fail(str(kInvalidTabList));
    const std::string action_id = TRY(review::post(run, "browser_tab_select_local", std::move(payload), deadline,
                                                   {kApprovalUnavailable, kAnotherApprovalPending}));
    review::Clear clear(run, action_id);
    auto approval =
        TRY(review::wait_own(run, action_id, deadline, {kApprovalUnavailable, kTabDisappeared, kTabChanged}));
    if (!approval) return std::optional<std::uint64_t>{};
    auto index = unsigned_of(member(*approval, "selectedIndex"));
    if (!index) return base::fail(str(kIndexMissing));
    return std::optional<std::uint64_t>(*index);
}

Status decide_tab_selection(NativeRun& run, std::string_view action_id, std::uint64_t index, bool scope_confirmed) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kApprovalUnavailable)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoTabSelection));
        const Json& tabs = member(member(slot->approval, "args"), "tabs");
        if (!scope_confirmed || !review::fresh(*slot, action_id, "browser_tab_select_local") || !tabs.is_array() ||
            index >= tabs.size() || tabs.size() > 32)
            return base::fail(str(kExactTab));
        slot->approval["selectedIndex"] = index;
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

}  // namespace native_agent_core
