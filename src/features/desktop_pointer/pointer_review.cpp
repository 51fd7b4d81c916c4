// Click and drag reviews: a pointer action waits until the user has chosen,
// or exactly confirmed, its point on the reviewed frame. Also the visual
// transmission review and the one-shot desktop continuation.

#include "features/desktop_pointer/api/pointer_review.hpp"

#include <limits>

#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::is_text;
using review::member;
using review::str;
using review::unsigned_of;

namespace {
constexpr std::string_view kContinuationUnavailable = "Continuation unavailable";
constexpr std::string_view kContinuationExpired = "Fresh continuation observation expired or differs from action";
constexpr std::string_view kDragNeedsBoth = "Drag needs both reviewed suggestions";
constexpr std::string_view kRightNeedsProposal = "Right-click requires a separately approved current-frame suggestion";
constexpr std::string_view kVisualDisappeared = "Visual review disappeared";
constexpr std::string_view kVisualChanged = "Visual review changed";
constexpr std::string_view kMissingPoint = "Missing exact point";
constexpr std::string_view kNoVisualReview = "No visual review";
constexpr std::string_view kStaleVisual = "Stale or consumed visual review";
constexpr std::string_view kWrongButton = "Exact reviewed mouse button required";
constexpr std::string_view kInvalidGeometry = "Invalid visual geometry";
constexpr std::string_view kOutsideWindow = "Select a point inside the reviewed current window";
constexpr std::string_view kExactSuggestion = "Exact reviewed model suggestion required; no coordinate replacement";
constexpr std::string_view kNoDragReview = "No drag review";
constexpr std::string_view kStaleDrag = "Stale or consumed drag review";
constexpr std::string_view kExactDragEndpoints = "Exact reviewed drag endpoints required";
constexpr std::string_view kDragGeometryOrIdentical = "Invalid drag geometry or identical endpoints";
constexpr std::string_view kDragGeometry = "Invalid drag geometry";
constexpr std::string_view kDragInside = "Exact endpoints must remain strictly inside reviewed window";

std::string_view pointer_kind(const Json& payload) {
    if (is_text(member(payload, "action"), "double")) return "desktop_double_click_local";
    if (is_text(member(payload, "action"), "drag")) return "desktop_drag_proposed_local";
    if (is_text(member(payload, "button"), "right")) return "desktop_right_click_proposed_local";
    if (member(payload, "proposedPoint").is_array()) return "desktop_click_proposed_local";
    return "desktop_click_local";
}
std::string_view button_for(std::string_view kind) {
    if (kind == "desktop_double_click_local") return "double";
    if (kind == "desktop_right_click_proposed_local") return "right";
    return "left";
}
bool equals_point(const Json& v, Point p) {
    if (!v.is_array() || v.size() != 2) return false;
    auto x = unsigned_of(v[0]);
    auto y = unsigned_of(v[1]);
    return x && y && *x == p.x && *y == p.y;
}
std::uint64_t minus_one(std::uint64_t v) { return v == 0 ? 0 : v - 1; }
const Json& geometry_of(const Json& approval) {
    return member(member(member(approval, "args"), "identity"), "geometry");
}
}  // namespace

Result<std::optional<Point>> review_click(NativeRun& run, Json payload, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(check_execute_boundary(run, deadline));
    if (is_text(member(payload, "action"), "drag") &&
        !(member(payload, "proposedPoint").is_array() && member(payload, "proposedEnd").is_array()))
        return base::fail(str(kDragNeedsBoth));
    if (is_text(member(payload, "button"), "right") && !member(payload, "proposedPoint").is_array())
        return base::fail(str(kRightNeedsProposal));
    const std::string_view tool = pointer_kind(payload);
    const std::string action_id = TRY(review::post(run, tool, std::move(payload), deadline,
                                                   {kApprovalStateUnavailableShort, kAnotherApprovalPending}));
    review::Clear clear(run, action_id);
    auto approval = TRY(review::wait_own(run, action_id, deadline,
                                         {kApprovalStateUnavailableShort, kVisualDisappeared, kVisualChanged}));
    if (!approval) return std::optional<Point>{};
    const Json& selected = member(*approval, "selectedPoint");
    if (!selected.is_array() || selected.size() != 2) return base::fail(str(kMissingPoint));
    auto x = unsigned_of(selected[0]);
    auto y = unsigned_of(selected[1]);
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (!x || !y || *x > kMax || *y > kMax) return base::fail(str(kMissingPoint));
    return std::optional<Point>(Point{static_cast<std::uint32_t>(*x), static_cast<std::uint32_t>(*y)});
}

Status decide_click_button(NativeRun& run, std::string_view action_id, std::uint32_t x, std::uint32_t y,
                                      std::string_view button) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kApprovalStateUnavailableShort)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoVisualReview));
        const Json& tool = member(slot->approval, "tool");
        const std::string kind_text = tool.is_string() ? tool.get<std::string>() : "";
        const bool click_kind = kind_text == "desktop_click_local" || kind_text == "desktop_double_click_local" ||
                                kind_text == "desktop_click_proposed_local" ||
                                kind_text == "desktop_right_click_proposed_local";
        if (slot->action_id != action_id || !click_kind || slot->decision != Decision::none ||
            review::reached(slot->expires))
            return base::fail(str(kStaleVisual));
        if (button != button_for(kind_text)) return base::fail(str(kWrongButton));

        const Json& geometry = geometry_of(slot->approval);
        auto value = [&](std::string_view key) -> Result<std::uint64_t> {
            auto v = unsigned_of(member(geometry, key));
            if (!v) return base::fail(str(kInvalidGeometry));
            return *v;
        };
        auto require = [&](bool holds) -> Status {
            if (!holds) return base::fail(str(kOutsideWindow));
            return base::ok();
        };
        TRY(require(TRY(value("windowLeft")) < x));
        TRY(require(x < minus_one(TRY(value("windowRight")))));
        TRY(require(TRY(value("windowTop")) < y));
        TRY(require(y < minus_one(TRY(value("windowBottom")))));
        TRY(require(x < TRY(value("width"))));
        TRY(require(y < TRY(value("height"))));

        if ((kind_text == "desktop_right_click_proposed_local" || kind_text == "desktop_click_proposed_local") &&
            !equals_point(member(member(slot->approval, "args"), "proposedPoint"), Point{x, y}))
            return base::fail(str(kExactSuggestion));
        slot->approval["selectedPoint"] = Json::array({x, y});
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

Status decide_drag(NativeRun& run, std::string_view action_id, Point start, Point end) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    TRY(review::decide_boundary(run));
    {
        auto guard = TRY(run.pending.lock_or(str(kApprovalStateUnavailableShort)));
        auto& slot = guard.get();
        if (!slot) return base::fail(str(kNoDragReview));
        if (slot->action_id != action_id || !is_text(member(slot->approval, "tool"), "desktop_drag_proposed_local") ||
            slot->decision != Decision::none || review::reached(slot->expires))
            return base::fail(str(kStaleDrag));
        const Json& args = member(slot->approval, "args");
        if (!is_text(member(args, "action"), "drag") || !equals_point(member(args, "proposedPoint"), start) ||
            !equals_point(member(args, "proposedEnd"), end))
            return base::fail(str(kExactDragEndpoints));
        if (start == end) return base::fail(str(kDragGeometryOrIdentical));

        const Json& geometry = geometry_of(slot->approval);
        auto value = [&](std::string_view key) -> Result<std::uint64_t> {
            auto v = unsigned_of(member(geometry, key));
            if (!v) return base::fail(str(kDragGeometry));
            return *v;
        };
        const std::uint64_t width = TRY(value("width"));
        const std::uint64_t height = TRY(value("height"));
        // Both at most 8192, so the product cannot overflow.
        if (width > 8192 || height > 8192 || width * height > 16'000'000)
            return base::fail(str(kDragGeometryOrIdentical));
        for (const Point& p : {start, end}) {
            auto require = [&](bool holds) -> Status {
                if (!holds) return base::fail(str(kDragInside));
                return base::ok();
            };
            TRY(require(p.x < width));
            TRY(require(p.y < height));
            TRY(require(TRY(value("windowLeft")) < p.x));
            TRY(require(TRY(value("windowTop")) < p.y));
            TRY(require(p.x < minus_one(TRY(value("windowRight")))));
            TRY(require(p.y < minus_one(TRY(value("windowBottom")))));
        }
        slot->approval["selectedPoint"] = Json::array({start.x, start.y});
        slot->decision = Decision::allow;
    }
    run.wake();
    return base::ok();
}

Result<bool> review_visual_transmission(NativeRun& run, Json payload, MonoTime deadline) {
    return review::allow_or_deny(run, true, "desktop_click_model_transmit", std::move(payload), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

Result<bool> take_desktop_continuation(NativeRun& run, std::string_view tool) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    auto guard = TRY(run.extension<DesktopContinuation>().next.lock_or(str(kContinuationUnavailable)));
    auto stored = std::exchange(guard.get(), std::nullopt);
    if (!stored) return false;
    if (stored->first != tool || base::mono_now() >= stored->second) return base::fail(str(kContinuationExpired));
    return true;
}

}  // namespace native_agent_core
