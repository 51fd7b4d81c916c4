// The review/decide pairs: each review blocks its own thread until its decide
// (or the generic deny) answers, and never leaves its decision behind.

#include <string>
#include <vector>

#include "core/run/run_record.hpp"
#include "features/apps/api/app_intent_review.hpp"
#include "features/browser_tabs/api/tab_selection_review.hpp"
#include "features/calendars/api/calendar_review.hpp"
#include "features/capture/api/capture_review.hpp"
#include "features/clipboard/api/clipboard_review.hpp"
#include "features/desktop_controls/api/desktop_review.hpp"
#include "features/desktop_pointer/api/pointer_review.hpp"
#include "features/documents/api/viewer_review.hpp"
#include "features/images/api/image_edit_review.hpp"
#include "features/policy/api/scope_review.hpp"
#include "features/policy/api/task_recovery.hpp"
#include "features/skill_runs/api/skill_review.hpp"
#include "features/workspace_files/api/file_reviews.hpp"
#include "core/run/run_fixture.hpp"

namespace run_test {
namespace {

using native_agent_core::Point;

using Reviews = RunFixture;

Json geometry(int left, int top, int right, int bottom, int width = 1000, int height = 800) {
    return Json{{"width", width},        {"height", height},   {"windowLeft", left},
                {"windowTop", top},      {"windowRight", right}, {"windowBottom", bottom}};
}

Json click_payload(Json extra = Json::object()) {
    Json payload{{"action", "click"}, {"identity", {{"geometry", geometry(100, 100, 300, 300)}}}};
    payload.update(extra);
    return payload;
}

// ---- click and drag ---------------------------------------------------------------

TEST_F(Reviews, ClickPointMustLieStrictlyInsideTheReviewedWindow) {
    struct Case {
        std::uint32_t x, y;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {100, 150, "Select a point inside the reviewed current window"},
        {299, 150, "Select a point inside the reviewed current window"},
        {150, 100, "Select a point inside the reviewed current window"},
        {150, 299, "Select a point inside the reviewed current window"},
        {101, 150, nullptr},
        {298, 298, nullptr},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_click(*r, click_payload(), in(30s)); });
        const auto id = pending_id(*r);
        auto decided = decide_click_button(*r, id, c.x, c.y, "left");
        if (c.error) {
            EXPECT_EQ(decided.error(), c.error) << c.x << "," << c.y;
            r->request_cancel();
            EXPECT_EQ(review.get().error(), "Native run cancelled");
        } else {
            ASSERT_TRUE(decided) << decided.error();
            EXPECT_EQ(**review.get(), (Point{c.x, c.y}));
        }
        EXPECT_FALSE(has_pending(*r));
    }
}

TEST_F(Reviews, ClickDecideRefusals) {
    struct Case {
        const char* name;
        Json payload;
        std::uint32_t x, y;
        const char* button;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"double needs double", click_payload({{"action", "double"}}), 150, 150, "left",
         "Exact reviewed mouse button required"},
        {"left for right-click", click_payload({{"button", "right"}, {"proposedPoint", {150, 150}}}), 150, 150, "left",
         "Exact reviewed mouse button required"},
        {"proposal is exact", click_payload({{"proposedPoint", {150, 150}}}), 151, 150, "left",
         "Exact reviewed model suggestion required; no coordinate replacement"},
        {"geometry missing", Json{{"action", "click"}}, 150, 150, "left", "Invalid visual geometry"},
        {"point beyond frame", click_payload({{"identity", {{"geometry", geometry(100, 100, 300, 300, 120, 800)}}}}),
         150, 150, "left", "Select a point inside the reviewed current window"},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_click(*r, c.payload, in(30s)); });
        EXPECT_EQ(decide_click_button(*r, pending_id(*r), c.x, c.y, c.button).error(), c.error) << c.name;
        EXPECT_TRUE(has_pending(*r)) << c.name;  // a failed decide leaves the review waiting
        ASSERT_TRUE(r->decide(pending_id(*r), true));
        EXPECT_EQ(*review.get(), std::nullopt) << c.name;
    }
    // Double click named "double" succeeds.
    auto r = std::make_shared<NativeRun>("r", RunKind::main);
    auto review = start([&] { return review_click(*r, click_payload({{"action", "double"}}), in(30s)); });
    ASSERT_TRUE(decide_click_button(*r, pending_id(*r), 150, 150, "double"));
    EXPECT_EQ(**review.get(), (Point{150, 150}));
}

TEST_F(Reviews, ClickReviewRefusalsBeforePosting) {
    EXPECT_EQ(review_click(*run, click_payload({{"action", "drag"}, {"proposedPoint", {1, 1}}}), in(5s)).error(),
              "Drag needs both reviewed suggestions");
    EXPECT_EQ(review_click(*run, click_payload({{"button", "right"}}), in(5s)).error(),
              "Right-click requires a separately approved current-frame suggestion");
    EXPECT_EQ(review_click(*worker, click_payload(), in(5s)).error(), "Native run belongs to a different task surface");
    EXPECT_FALSE(has_pending(*run));
}

TEST_F(Reviews, SecondClickDecideIsStaleThenGone) {
    auto review = start([&] { return review_click(*run, click_payload(), in(30s)); });
    const auto id = pending_id(*run);
    ASSERT_TRUE(decide_click_button(*run, id, 150, 150, "left"));
    // The review may or may not have collected the first answer yet.
    auto second = decide_click_button(*run, id, 160, 160, "left");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error() == "Stale or consumed visual review" || second.error() == "No visual review");
    EXPECT_EQ(**review.get(), (Point{150, 150}));
    EXPECT_EQ(decide_click_button(*run, id, 160, 160, "left").error(), "No visual review");
}

TEST_F(Reviews, ClickReviewTimesOutAndLeavesNothing) {
    auto review = start([&] { return review_click(*run, click_payload(), in(5s)); });
    manual->advance(5s);
    EXPECT_EQ(review.get().error(), "Native execution deadline expired");
    EXPECT_FALSE(has_pending(*run));
}

TEST_F(Reviews, DragEndpointsAndGeometry) {
    auto drag = [](Json geo) {
        return Json{{"action", "drag"},
                    {"proposedPoint", {150, 150}},
                    {"proposedEnd", {200, 200}},
                    {"identity", {{"geometry", geo}}}};
    };
    struct Case {
        const char* name;
        Json payload;
        Point start, end;
        const char* error;
    };
    Json same = drag(geometry(100, 100, 300, 300));
    same["proposedEnd"] = {150, 150};
    const std::vector<Case> cases = {
        {"other endpoints", drag(geometry(100, 100, 300, 300)), {150, 150}, {201, 200},
         "Exact reviewed drag endpoints required"},
        {"identical", same, {150, 150}, {150, 150}, "Invalid drag geometry or identical endpoints"},
        {"too wide", drag(geometry(100, 100, 300, 300, 8193, 100)), {150, 150}, {200, 200},
         "Invalid drag geometry or identical endpoints"},
        {"too many pixels", drag(geometry(100, 100, 300, 300, 4001, 4000)), {150, 150}, {200, 200},
         "Invalid drag geometry or identical endpoints"},
        {"end outside window", drag(geometry(100, 100, 190, 300)), {150, 150}, {200, 200},
         "Exact endpoints must remain strictly inside reviewed window"},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_click(*r, c.payload, in(30s)); });
        EXPECT_EQ(decide_drag(*r, pending_id(*r), c.start, c.end).error(), c.error) << c.name;
        r->request_cancel();
        EXPECT_FALSE(review.get());
    }
    auto review = start([&] { return review_click(*run, drag(geometry(100, 100, 300, 300)), in(30s)); });
    EXPECT_EQ(decide_click_button(*run, pending_id(*run), 150, 150, "left").error(), "Stale or consumed visual review");
    ASSERT_TRUE(decide_drag(*run, pending_id(*run), {150, 150}, {200, 200}));
    EXPECT_EQ(**review.get(), (Point{150, 150}));
}

// ---- allow-or-deny family -----------------------------------------------------------

TEST_F(Reviews, SemanticEffectMustBeNamedAgain) {
    struct Case {
        Json payload;
        const char* effect;
        bool confirmed;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {{{"semanticAction", "save"}}, "save", true, true},
        {{{"semanticAction", "save"}}, "save", false, false},
        {{{"semanticAction", "save"}}, "quit", true, false},
        {{{"semanticAction", "key:Enter"}, {"key", "Enter"}}, "key:Enter", true, true},
        {{{"semanticAction", "key:Enter"}, {"key", "Tab"}}, "key:Enter", true, false},
        {{{"semanticAction", "key:F5"}, {"key", "F5"}}, "key:F5", true, false},
        {{{"semanticAction", "format_disk"}}, "format_disk", true, false},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_semantic_action(*r, c.payload, in(30s)); });
        const auto id = pending_id(*r);
        EXPECT_EQ(r->decide(id, false).error(), "Visual click requires an exact user-selected point approval");
        auto decided = decide_semantic(*r, id, c.effect, c.confirmed);
        if (c.allowed) {
            ASSERT_TRUE(decided) << c.effect;
            EXPECT_TRUE(*review.get());
        } else {
            EXPECT_EQ(decided.error(), "Exact fresh effect approval required") << c.effect;
            ASSERT_TRUE(r->decide(id, true));
            EXPECT_FALSE(*review.get());
        }
    }
}

TEST_F(Reviews, AllowOrDenyFamilyThroughTheGenericDecide) {
    using Review = Result<bool> (*)(NativeRun&, Json, base::MonoTime);
    for (Review review : {&native_agent_core::review_visual_transmission, &native_agent_core::review_image_edit,
                          &native_agent_core::review_capture_pdf, &native_agent_core::review_calendar_delete}) {
        for (bool deny : {false, true}) {
            auto r = std::make_shared<NativeRun>("r", RunKind::main);
            auto waiting = start([&] { return review(*r, Json{{"a", 1}}, in(30s)); });
            ASSERT_TRUE(r->decide(pending_id(*r), deny));
            EXPECT_EQ(*waiting.get(), !deny);
            EXPECT_FALSE(has_pending(*r));
        }
    }
    // The media reviews also serve worker runs; the desktop ones do not.
    auto waiting = start([&] { return review_image_edit(*worker, Json::object(), in(30s)); });
    ASSERT_TRUE(worker->decide(pending_id(*worker), false));
    EXPECT_TRUE(*waiting.get());
    EXPECT_EQ(review_visual_transmission(*worker, Json::object(), in(30s)).error(),
              "Native run belongs to a different task surface");
}

TEST_F(Reviews, OneApprovalAtATimeAndTimeoutsLeaveNoneBehind) {
    auto first = start([&] { return review_click(*run, click_payload(), in(30s)); });
    const auto id = pending_id(*run);
    EXPECT_EQ(review_capture_pdf(*run, Json::object(), in(30s)).error(), "Another approval is pending");
    EXPECT_EQ(review_app_intent(*run, in(30s)).error(), "Another approval pending");
    EXPECT_EQ(pending_id(*run), id);
    ASSERT_TRUE(run->decide(id, true));
    EXPECT_EQ(*first.get(), std::nullopt);

    auto viewer = start([&] { return review_document_viewer(*run, "document_viewer_save_local", Json{}, in(5s)); });
    manual->advance(5s);
    EXPECT_EQ(viewer.get().error(), "Native approval timed out");
    EXPECT_FALSE(has_pending(*run));
    EXPECT_EQ(review_document_viewer(*run, "document_viewer_print_local", Json{}, in(5s)).error(),
              "Unknown viewer approval");

    auto next = start([&] { return review_calendar_delete(*run, Json{{"event", "e"}}, in(5s)); });
    ASSERT_TRUE(run->decide(pending_id(*run), false));
    EXPECT_TRUE(*next.get());
}

// ---- app intent, tabs, windows --------------------------------------------------------

TEST_F(Reviews, AppIntentAndTabSelection) {
    auto intent = start([&] { return review_app_intent(*run, in(30s)); });
    auto id = pending_id(*run);
    EXPECT_EQ(pending_approval(*run)["args"]["appIntentOnly"], true);
    EXPECT_EQ(decide_app_intent(*run, id, true, false).error(), "Exact fresh local app intent required");
    ASSERT_TRUE(decide_app_intent(*run, id, false, true));
    EXPECT_EQ(**intent.get(), false);

    struct TabCase {
        Json payload;
        bool valid;
    };
    auto tabs = [](int n) { return Json(std::vector<Json>(n, Json{{"title", "t"}})); };
    const std::vector<TabCase> cases = {
        {{{"localOnly", true}, {"tabs", tabs(33)}}, false},
        {{{"localOnly", true}, {"tabs", tabs(0)}}, false},
        {{{"tabs", tabs(3)}}, false},
        {{{"localOnly", true}, {"tabs", tabs(32)}}, true},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        if (!c.valid) {
            EXPECT_EQ(review_tab_selection(*r, c.payload, in(30s)).error(), "Invalid bounded private tab list");
            continue;
        }
        auto review = start([&] { return review_tab_selection(*r, c.payload, in(30s)); });
        id = pending_id(*r);
        EXPECT_EQ(decide_tab_selection(*r, id, 32, true).error(), "Exact fresh local tab selection required");
        ASSERT_TRUE(decide_tab_selection(*r, id, 31, true));
        EXPECT_EQ(**review.get(), 31u);
    }
}

TEST_F(Reviews, WindowFocusPhasesAndIndexes) {
    auto focus = [&](NativeRun& r, const char* phase, int windows) {
        return post(r, "window_focus_local",
                    Json{{"phase", phase}, {"nonce", "n1"}, {"payload", {{"windows", std::vector<int>(windows, 0)}}}},
                    in(30s));
    };
    struct Case {
        const char* phase;
        int windows;
        std::optional<std::uint64_t> index;
        const char* error;
        std::uint64_t selected;
    };
    const std::vector<Case> cases = {
        {"read", 0, 1, "No index accepted for this consent phase", 0},
        {"read", 0, std::nullopt, nullptr, 0},
        {"effect", 0, std::nullopt, nullptr, 0},
        {"choose", 16, std::nullopt, "Exact index required", 0},
        {"choose", 16, 15, nullptr, 15},
        {"choose", 16, 16, "Unknown local window index", 0},
        {"choose", 17, 0, "Unknown local window index", 0},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        const auto id = focus(*r, c.phase, c.windows);
        EXPECT_EQ(decide_window_focus(*r, id, c.phase, "other", c.index, true).error(),
                  "Exact window phase/nonce consent required");
        auto decided = decide_window_focus(*r, id, c.phase, "n1", c.index, true);
        if (c.error) {
            EXPECT_EQ(decided.error(), c.error) << c.phase << c.windows;
        } else {
            ASSERT_TRUE(decided) << decided.error();
            EXPECT_EQ(pending_approval(*r)["selectedIndex"], c.selected);
        }
    }
    // A cancel withdraws a pending window review at once.
    focus(*run, "read", 0);
    run->request_cancel();
    EXPECT_FALSE(has_pending(*run));
    EXPECT_EQ(decide_window_focus(*run, "x", "read", "n1", std::nullopt, true).error(), "Native run cancelled");
}

// ---- clipboard ------------------------------------------------------------------------------

TEST_F(Reviews, ClipboardImportNeedsTheRunsRequestAndExactPhase) {
    const Json read{{"phase", "read"}, {"nonce", "n1"}};
    EXPECT_EQ(review_clipboard(*run, read, in(30s)).error(), "Invalid private clipboard review");
    ASSERT_TRUE(set_clipboard_requested(*run));
    EXPECT_EQ(set_clipboard_requested(*run).error(), "Clipboard already requested");
    EXPECT_EQ(set_clipboard_requested(*worker).error(), "Native run belongs to a different task surface");
    EXPECT_EQ(review_clipboard(*run, Json{{"phase", "write"}, {"nonce", "n1"}}, in(30s)).error(),
              "Invalid private clipboard review");

    auto review = start([&] { return review_clipboard(*run, read, in(30s)); });
    const auto id = pending_id(*run);
    EXPECT_EQ(decide_clipboard(*run, id, "send", "n1", true).error(),
              "Exact clipboard phase/nonce/content/recipient approval required");
    EXPECT_EQ(decide_clipboard(*run, id, "read", "n2", true).error(),
              "Exact clipboard phase/nonce/content/recipient approval required");
    ASSERT_TRUE(decide_clipboard(*run, id, "read", "n1", true));
    EXPECT_TRUE(*review.get());

    auto other = std::make_shared<NativeRun>("o", RunKind::main);
    const auto oid = post(*other, "clipboard_main_local", read, in(30s));
    EXPECT_EQ(decide_clipboard(*other, oid, "read", "n1", true).error(),
              "Exact clipboard phase/nonce/content/recipient approval required");
}

TEST_F(Reviews, ClipboardWriteAndSelectedTextCopy) {
    struct Case {
        std::size_t size;
        bool ok;
    };
    for (const Case& c : {Case{0, false}, Case{16'385, false}, Case{16'384, true}}) {
        const Json payload{{"nonce", "n"}, {"text", std::string(c.size, 'a')}};
        if (!c.ok) {
            EXPECT_EQ(review_clipboard_write(*run, payload, in(30s)).error(), "Invalid exact clipboard preview");
            continue;
        }
        auto review = start([&] { return review_clipboard_write(*run, payload, in(30s)); });
        ASSERT_TRUE(decide_clipboard_write(*run, pending_id(*run), "n", true));
        EXPECT_TRUE(*review.get());
    }

    EXPECT_EQ(review_selected_text_copy(*run, "effect", Json{{"nonce", "n"}, {"text", ""}}, in(30s)).error(),
              "Exact immutable captured text required");
    EXPECT_EQ(review_selected_text_copy(*run, "write", Json{{"nonce", "n"}}, in(30s)).error(),
              "Invalid private copy review");
    auto copy = start([&] { return review_selected_text_copy(*run, "read", Json{{"nonce", "n"}}, in(30s)); });
    EXPECT_EQ(pending_approval(*run)["args"]["phase"], "read");
    EXPECT_EQ(decide_selected_text_copy(*run, pending_id(*run), "effect", "n", true).error(),
              "Exact current copy phase and nonce approval required");
    ASSERT_TRUE(decide_selected_text_copy(*run, pending_id(*run), "read", "n", true));
    EXPECT_TRUE(*copy.get());

    // A cancelled run refuses the clipboard write with its own combined text.
    const auto id = post(*run, "clipboard_write_local", Json{{"nonce", "n"}, {"text", "t"}}, in(30s));
    run->request_cancel();
    EXPECT_EQ(decide_clipboard_write(*run, id, "n", true).error(), "Exact fresh clipboard replacement consent required");
}

// ---- created files, scopes, local files -------------------------------------------------------

TEST_F(Reviews, CreatedRevealChoicesAndSelection) {
    auto choice = [&](std::string nonce, std::string run_id) { return Json{{"nonce", nonce}, {"runId", run_id}}; };
    const std::vector<std::vector<Json>> invalid = {
        std::vector<Json>(9, choice("n", run->id)),
        {choice("", run->id)},
        {choice("n", "other-run")},
        {Json{{"nonce", "n"}, {"runId", run->id}, {"pad", std::string(65'536, 'x')}}},
        {},
    };
    for (const auto& choices : invalid)
        EXPECT_EQ(review_created_reveal(*run, choices, in(30s)).error(), "Invalid private reveal choices");
    EXPECT_FALSE(has_pending(*run));

    const std::vector<Json> choices = {choice("a", run->id), choice("b", run->id)};
    auto review = start([&] { return review_created_reveal(*run, choices, in(30s)); });
    const auto id = pending_id(*run);
    for (auto [index, nonce, consent] : {std::tuple{1, "b", false}, {2, "b", true}, {1, "a", true}})
        EXPECT_EQ(decide_created_reveal(*run, id, index, nonce, consent).error(),
                  "Exact local result selection and fresh consent required");
    EXPECT_EQ(review_calendar_delete(*run, Json::object(), in(30s)).error(), "Another approval is pending");
    ASSERT_TRUE(decide_created_reveal(*run, id, 1, "b", true));
    auto selection = **review.get();
    EXPECT_EQ(selection.index, 1u);
    EXPECT_EQ(selection.nonce, "b");

    auto timed = start([&] { return review_created_reveal(*run, choices, in(5s)); });
    manual->advance(5s);
    EXPECT_EQ(timed.get().error(), "Native execution deadline expired");
    EXPECT_FALSE(has_pending(*run));
}

TEST_F(Reviews, ScopeRequestsAndReviews) {
    EXPECT_EQ(set_task_scope_request(*run, {"a.txt", "b.txt", "c.txt"}).error(),
              "One or two exact new task filenames required");
    EXPECT_EQ(set_task_scope_request(*run, {""}).error(), "One or two exact new task filenames required");
    EXPECT_EQ(set_task_scope_request(*run, {std::string(129, 'a')}).error(),
              "One or two exact new task filenames required");
    ASSERT_TRUE(set_task_scope_request(*run, {"notes.md"}));
    EXPECT_EQ(set_task_scope_request(*run, {"x.md"}).error(), "Task request already set");
    EXPECT_EQ((*take_task_scope_request(*run))->at(0), "notes.md");
    EXPECT_FALSE(*take_task_scope_request(*run));
    EXPECT_TRUE(run->extension<native_agent_core::ScopeRequests>().task_scope_set.load());

    const Json tuple{{"folder", "documents"}, {"path", "a.txt"}, {"offset", 0}, {"limit", 10},
                     {"expected_sha256", std::string(64, 'a')}};
    EXPECT_EQ(set_routine_request(*run, {tuple}).error(), "Whole snapshots only");
    EXPECT_EQ(set_routine_request(*run, {Json{{"folder", "documents"}, {"path", "a"}, {"x", 1}}}).error(),
              "workspace_read accepts folder,path and optional complete offset,limit,expected_sha256 tuple");
    EXPECT_EQ(set_routine_request(*run, {}).error(), "Routine scope requires 1..4 files");
    ASSERT_TRUE(set_routine_request(*run, {Json{{"folder", "downloads"}, {"path", "r/a.txt"}}}));
    EXPECT_EQ(set_routine_request(*worker, {Json{{"folder", "downloads"}, {"path", "a"}}}).error(),
              "Native run belongs to a different task surface");

    EXPECT_EQ(review_task_scope(*run, Json{{"nonce", "n"}, {"pad", std::string(262'130, 'x')}}, in(30s)).error(),
              "Invalid task file scope preview");
    auto review = start([&] { return review_task_scope(*run, Json{{"nonce", "n1"}}, in(30s)); });
    auto id = pending_id(*run);
    EXPECT_EQ(decide_task_scope(*run, id, "old", true).error(),
              "Exact fresh task file scope and transmission approval required");
    EXPECT_EQ(decide_task_scope(*run, id, "n1", false).error(),
              "Exact fresh task file scope and transmission approval required");
    EXPECT_EQ(decide_routine_read(*run, id, "n1", true).error(),
              "Exact fresh routine scope and transmission approval required");
    ASSERT_TRUE(decide_task_scope(*run, id, "n1", true));
    EXPECT_TRUE(*review.get());

    auto routine = start([&] { return review_routine_read(*run, Json{{"nonce", "r1"}}, in(5s)); });
    manual->advance(5s);
    EXPECT_EQ(routine.get().error(), "Native approval timed out");
    EXPECT_FALSE(has_pending(*run));
}

TEST_F(Reviews, LocalFilePhases) {
    EXPECT_EQ(review_local_file(*run, "open_document_local", Json{{"nonce", "n"}, {"phase", "open"}}, in(30s)).error(),
              "Invalid private file review");
    Json big{{"nonce", "n"}, {"phase", "select"}, {"pad", ""}};
    big["pad"] = std::string(16'385 - big.dump().size(), 'x');
    EXPECT_EQ(review_local_file(*run, "open_document_local", big, in(30s)).error(), "Invalid private file review");

    auto select = start(
        [&] { return review_local_file(*run, "open_document_local", Json{{"nonce", "s1"}, {"phase", "select"}}, in(30s)); });
    auto id = pending_id(*run);
    struct Case {
        std::optional<Json> choice;
        const char* error;
    };
    const std::vector<Case> refusals = {
        {std::nullopt, "Private user path required"},
        {Json{{"folder", "desktop"}, {"path", "a.txt"}}, "Invalid local file choice"},
        {Json{{"folder", "documents"}}, "Exact folder/path choice required"},
        {Json("a.txt"), "Local choice required"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(decide_local_file(*run, "open_document_local", id, "select", "s1", c.choice, true).error(), c.error);
    EXPECT_EQ(decide_local_file(*run, "reveal_existing_local", id, "select", "s1", std::nullopt, true).error(),
              "Exact current local file phase/nonce approval required");
    const Json chosen{{"folder", "documents"}, {"path", "a.txt"}};
    ASSERT_TRUE(decide_local_file(*run, "open_document_local", id, "select", "s1", chosen, true));
    EXPECT_EQ(**select.get(), chosen);

    auto effect = start(
        [&] { return review_local_file(*run, "open_document_local", Json{{"nonce", "e1"}, {"phase", "effect"}}, in(30s)); });
    id = pending_id(*run);
    EXPECT_EQ(decide_local_file(*run, "open_document_local", id, "effect", "s1", std::nullopt, true).error(),
              "Exact current local file phase/nonce approval required");
    EXPECT_EQ(decide_local_file(*run, "open_document_local", id, "effect", "e1", chosen, true).error(),
              "Effect cannot replace the selected file");
    ASSERT_TRUE(decide_local_file(*run, "open_document_local", id, "effect", "e1", std::nullopt, true));
    EXPECT_EQ(**effect.get(), (Json{{"nonce", "e1"}}));

    auto cancelled = start(
        [&] { return review_local_file(*run, "reveal_existing_local", Json{{"nonce", "c"}, {"phase", "select"}}, in(30s)); });
    run->request_cancel();
    EXPECT_FALSE(cancelled.get());
    EXPECT_FALSE(has_pending(*run));
}

// ---- saved-skill steps and private recoveries ---------------------------------------------

TEST_F(Reviews, SkillLocalPhases) {
    EXPECT_EQ(review_skill_local(*run, "click", Json{{"localOnly", true}}, 1, in(30s)).error(),
              "Invalid bounded local skill review");
    EXPECT_EQ(review_skill_local(*run, "effect", Json::object(), 1, in(30s)).error(),
              "Invalid bounded local skill review");
    const std::string png = "data:image/png;base64,AAAA";
    for (int width : {0, 8193}) {
        Json obs{{"localOnly", true}, {"dataUrl", png}, {"identity", 1}, {"width", width}, {"height", 10}};
        EXPECT_EQ(review_skill_local(*run, "observation", obs, 1, in(30s)).error(),
                  "Actual current observation required");
    }

    struct Case {
        const char* phase;
        Json args;
        std::optional<Json> choice;
        const char* error;  // nullptr: approved, the review returns `choice` (or {"approved": true})
    };
    const Json scroll{{"localOnly", true}, {"kind", "Scroll"}, {"axis", "vertical"}};
    const Json url{{"localOnly", true}, {"kind", "Url"}, {"tabs", {1, 2, 3}}};
    const std::vector<Case> cases = {
        {"select", scroll, Json{{"kind", "scroll"}, {"steps", 1}, {"direction", "left"}},
         "Exact current scroll axis/direction and single request required"},
        {"select", scroll, Json{{"kind", "scroll"}, {"steps", 1}, {"direction", "up"}}, nullptr},
        {"select", url, Json{{"kind", "url"}, {"index", 3}, {"destination", "https://a"}},
         "Exact current tab and destination required"},
        {"select", url, Json{{"kind", "url"}, {"index", "1"}, {"destination", "https://a"}},
         "Exact current tab index required"},
        {"select", url, Json{{"kind", "url"}, {"index", 2}, {"destination", "https://a"}}, nullptr},
        {"select", Json{{"localOnly", true}, {"kind", "App"}}, Json{{"kind", "app"}, {"launch_new", true}}, nullptr},
        {"effect", Json{{"localOnly", true}}, Json{{"x", 1}}, "Effect/observation cannot carry replacement arguments"},
        {"effect", Json{{"localOnly", true}}, std::nullopt, nullptr},
        {"input", Json{{"localOnly", true}, {"kind", "FreshInput"}}, Json{{"kind", "fresh_input"}, {"text", ""}},
         "Fresh nonempty plain text<=4096 UTF8 bytes required; no extra arguments"},
        {"input", Json{{"localOnly", true}, {"kind", "FreshInput"}}, Json{{"kind", "fresh_input"}, {"text", "hi"}},
         nullptr},
        {"point",
         Json{{"localOnly", true}, {"kind", "LeftClick"}, {"identity", {{"geometry", geometry(10, 10, 100, 100)}}}},
         Json{{"kind", "point"}, {"x", 50}, {"y", 50}}, nullptr},
        {"point", Json{{"localOnly", true}, {"kind", "LeftClick"}}, std::nullopt, "Fresh point required"},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        auto review = start([&] { return review_skill_local(*r, c.phase, c.args, 3, in(30s)); });
        const auto id = pending_id(*r);
        EXPECT_EQ(decide_skill_local(*r, id, 2, c.phase, c.choice, true).error(),
                  "Exact current skill step/phase approval required");
        EXPECT_EQ(decide_skill_local(*r, id, 3, c.phase, c.choice, false).error(),
                  "Exact current skill step/phase approval required");
        auto decided = decide_skill_local(*r, id, 3, c.phase, c.choice, true);
        if (c.error) {
            EXPECT_EQ(decided.error(), c.error) << c.phase;
            ASSERT_TRUE(r->decide(id, true));
            EXPECT_EQ(*review.get(), std::nullopt);
        } else {
            ASSERT_TRUE(decided) << c.phase << ": " << decided.error();
            const Json expected = c.choice ? *c.choice : Json{{"approved", true}};
            EXPECT_EQ(**review.get(), expected);
        }
    }

    // The deadline is cut to 300 s.
    auto long_review = start([&] { return review_skill_local(*run, "effect", Json{{"localOnly", true}}, 1, in(10min)); });
    manual->advance(300s);
    EXPECT_EQ(long_review.get().error(), "Native execution deadline expired");
}

TEST_F(Reviews, PrivateRecoveriesAndContinuation) {
    EXPECT_EQ(*get_private_skill_recovery(*run), nullptr);
    EXPECT_EQ(set_private_skill_recovery(*run, 9, "/b", "planned").error(), "Invalid private recovery metadata");
    ASSERT_TRUE(set_private_skill_recovery(*run, 2, "/backup", "planned"));
    EXPECT_EQ((*get_private_skill_recovery(*run))["state"], "planned");
    EXPECT_EQ(get_private_skill_recovery(*worker).error(), "Native run belongs to a different task surface");

    for (int i = 0; i < 10; ++i) add_task_recovery_note(*run, "note " + std::to_string(i));
    add_task_recovery_note(*run, "");
    EXPECT_EQ(get_private_task_recovery(*run)->size(), 8u);
    add_task_recovery_note(*worker, "x");
    poison(run->extension<native_agent_core::TaskRecovery>().notes);
    EXPECT_EQ(get_private_task_recovery(*run).error(), "Task recovery unavailable");

    EXPECT_EQ(*take_desktop_continuation(*run, "window_focus"), false);
    {
        auto guard = run->extension<native_agent_core::DesktopContinuation>().next.lock();
        guard->get() = std::pair{std::string("window_focus"), in(5s)};
    }
    EXPECT_EQ(*take_desktop_continuation(*run, "window_focus"), true);
    EXPECT_EQ(*take_desktop_continuation(*run, "window_focus"), false);
    {
        auto guard = run->extension<native_agent_core::DesktopContinuation>().next.lock();
        guard->get() = std::pair{std::string("window_focus"), in(5s)};
    }
    EXPECT_EQ(take_desktop_continuation(*run, "clipboard_write").error(),
              "Fresh continuation observation expired or differs from action");
    EXPECT_EQ(*take_desktop_continuation(*run, "window_focus"), false);
}

}  // namespace
}  // namespace run_test
