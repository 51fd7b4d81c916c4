// The run record, its slot, events, status, cancel and finish, and the generic
// pending-decision protocol.

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/run/run_record.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using native_agent_core::Decision;
using native_agent_core::RunRef;

using RunRecord = RunFixture;

TEST_F(RunRecord, SlotAdmitsOneLiveRunAndReplacesAFinishedOne) {
    std::optional<RunRef> slot;
    ASSERT_TRUE(native_agent_core::claim_native_run_slot(slot, run, false));
    auto second = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::worker);
    EXPECT_EQ(native_agent_core::claim_native_run_slot(slot, second, false).error(),
              "A native main task or worker is already active; finish or cancel it first");
    EXPECT_EQ(*slot, run);
    run->finish();
    ASSERT_TRUE(native_agent_core::claim_native_run_slot(slot, second, false));
    EXPECT_EQ(*slot, second);

    std::optional<RunRef> empty;
    EXPECT_FALSE(native_agent_core::claim_native_run_slot(empty, run, true));
    EXPECT_FALSE(empty);
}

TEST_F(RunRecord, EventsAreNumberedFromOneAndOverwriteCallerMembers) {
    Json first = run->event("status", Json{{"type", "mine"}, {"runId", "other"}, {"x", 1}});
    EXPECT_EQ(first, (Json{{"type", "status"}, {"runId", run->id}, {"runKind", "main"}, {"sequence", 1}, {"x", 1}}));
    EXPECT_EQ(run->event("delta", nullptr)["sequence"], 2);
    EXPECT_FALSE(run->event("delta", nullptr).contains("auxiliaryText"));
    run->auxiliary_slot.set(2);
    EXPECT_EQ(run->event("delta", nullptr)["auxiliaryText"], true);
}

TEST_F(RunRecord, EventSequenceHasNoGapsUnderManyThreads) {
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(run->event("delta", nullptr)["sequence"]);
        });
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (auto& v : seen) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), kThreads * kEach);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST_F(RunRecord, OutcomeAndStatusSnapshot) {
    Json status = *run->status_snapshot();
    EXPECT_EQ(status, (Json{{"status", "running"}, {"result", nullptr}, {"error", nullptr}, {"activeRunKind", "main"},
                            {"runId", run->id}, {"runKind", "main"}, {"busy", true}, {"pendingApproval", nullptr}}));

    post(*run, "write", Json::object(), in(10s));
    status = *run->status_snapshot();
    EXPECT_EQ(status["status"], "waiting_approval");
    EXPECT_EQ(status["pendingApproval"]["runId"], run->id);
    EXPECT_EQ(status["pendingApproval"]["action"]["tool"], "write");

    run->request_cancel();
    status = *run->status_snapshot();
    EXPECT_EQ(status["status"], "cancelling");
    EXPECT_EQ(status["pendingApproval"], nullptr);  // the snapshot hides decisions of a cancelled run
    EXPECT_TRUE(has_pending(*run));                   // but the waiter still has to notice the flag

    // A cancelled run stores "cancelled" whatever it reports; finish drops the decision.
    run->finish_with_outcome("partial", std::nullopt);
    status = *run->status_snapshot();
    EXPECT_EQ(status["status"], "cancelled");
    EXPECT_EQ(status["result"], "partial");
    EXPECT_EQ(status["busy"], false);
    EXPECT_EQ(status["activeRunKind"], nullptr);
    EXPECT_FALSE(has_pending(*run));

    worker->finish();
    status = *worker->status_snapshot();
    EXPECT_EQ(status["status"], "finished");
    EXPECT_EQ(status["runKind"], "worker");

    auto failed = std::make_shared<NativeRun>("r", RunKind::main);
    failed->finish_with_outcome(std::nullopt, "boom");
    EXPECT_EQ((*failed->status_snapshot())["status"], "failed");
    auto completed = std::make_shared<NativeRun>("r", RunKind::main);
    completed->finish_with_outcome("done", std::nullopt);
    EXPECT_EQ((*completed->status_snapshot())["status"], "completed");
}

TEST_F(RunRecord, BrokenLocksAnswerTheirTexts) {
    poison(run->outcome);
    EXPECT_EQ(run->status_snapshot().error(), "Native result state unavailable");
    run->finish_with_outcome("x", std::nullopt);  // skips the store, still finishes
    EXPECT_TRUE(run->finished.load());

    poison(worker->pending);
    EXPECT_EQ(worker->status_snapshot().error(), "Native approval state unavailable");
    EXPECT_EQ(worker->decide("a", true).error(), "Native approval state unavailable");
    EXPECT_EQ(worker->wait_for_decision("a", in(1s)).error(), "Native approval state unavailable");
    worker->request_cancel();
    EXPECT_TRUE(worker->cancel_requested.load());
}

TEST_F(RunRecord, CancelDropsOnlyTheLocalKindsAtOnce) {
    for (const char* tool : {"window_focus_local", "open_document_local", "reveal_existing_local",
                             "selected_text_copy_local", "image_edit_transmit", "desktop_click_local"}) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        post(*r, tool, Json::object(), in(10s));
        r->request_cancel();
        const bool dropped = std::string(tool).ends_with("_local") && std::string(tool) != "desktop_click_local";
        EXPECT_EQ(has_pending(*r), !dropped) << tool;
    }
}

TEST_F(RunRecord, BoundaryCheckAndSetOnceCells) {
    const auto deadline = in(5s);
    EXPECT_TRUE(native_agent_core::check_execute_boundary(*run, deadline));
    manual->advance(5s);
    EXPECT_EQ(native_agent_core::check_execute_boundary(*run, deadline).error(), "Native execution deadline expired");
    run->request_cancel();
    EXPECT_EQ(native_agent_core::check_execute_boundary(*run, in(1h)).error(), "Native run cancelled");

    EXPECT_TRUE(run->set_guard(Json{{"mode", "manual"}}));
    EXPECT_EQ(run->set_guard(Json{{"mode", "auto"}}).error(), "Run guardrails already set");
    EXPECT_EQ((*run->guard.get())["mode"], "manual");
    run->set_team("a", true);
    run->set_team("b", false);
    EXPECT_EQ(run->team.get()->first, "a");
}

TEST_F(RunRecord, WorkflowWatchdogCancelsAtTheDeadlineOnly) {
    auto stop = std::make_shared<native_agent_core::WatchdogStop>();
    std::thread watchdog(native_agent_core::workflow_deadline_watchdog, stop, run, in(30s));
    manual->wait_for_waiters(1);
    manual->advance(29s);
    EXPECT_FALSE(run->cancel_requested.load());
    manual->advance(1s);
    watchdog.join();
    EXPECT_TRUE(run->cancel_requested.load());

    // A run that finishes first ends the watchdog (through its owner's stop) without a cancel.
    auto other = std::make_shared<NativeRun>("w", RunKind::worker);
    auto stop2 = std::make_shared<native_agent_core::WatchdogStop>();
    std::thread second(native_agent_core::workflow_deadline_watchdog, stop2, other, in(30s));
    manual->wait_for_waiters(1);
    other->finish();
    {
        std::lock_guard<std::mutex> lock(stop2->mu);
        stop2->stop = true;
    }
    stop2->cv.notify_all();
    second.join();
    EXPECT_FALSE(other->cancel_requested.load());
}

TEST_F(RunRecord, ChildWatchdogCancelsTheChildUnlessDone) {
    std::atomic<bool> done{false}, stop{false};
    auto child = std::make_shared<NativeRun>("c", RunKind::worker);
    // Deadline reached: the child is cancelled.
    native_agent_core::child_watchdog(done, stop, *run, base::mono_now(), *child);
    EXPECT_TRUE(child->cancel_requested.load());
    // Already done: nothing happens, whatever else holds.
    auto second = std::make_shared<NativeRun>("c2", RunKind::worker);
    done = true;
    run->request_cancel();
    native_agent_core::child_watchdog(done, stop, *run, base::mono_now(), *second);
    EXPECT_FALSE(second->cancel_requested.load());
    // A cancelled parent ends the wait and cancels the child.
    done = false;
    native_agent_core::child_watchdog(done, stop, *run, in(1h), *second);
    EXPECT_TRUE(second->cancel_requested.load());
    // Done while it sleeps: it ends without cancelling.
    auto parent = std::make_shared<NativeRun>("p", RunKind::main);
    auto third = std::make_shared<NativeRun>("c3", RunKind::worker);
    std::thread watchdog([&] { native_agent_core::child_watchdog(done, stop, *parent, in(1h), *third); });
    manual->wait_for_waiters(1);
    done = true;
    manual->advance(10ms);
    watchdog.join();
    EXPECT_FALSE(third->cancel_requested.load());
}

// ---- the generic decide and wait ------------------------------------------------

TEST_F(RunRecord, DecideRefusalsInOrder) {
    const auto id = post(*run, "write", Json::object(), in(10s));
    EXPECT_EQ(run->decide("other", false).error(), "Native action does not match this pending approval");
    ASSERT_TRUE(run->decide(id, true));
    EXPECT_EQ(run->decide(id, false).error(), "Native approval has already been consumed");
    EXPECT_FALSE(*run->pending_approval_snapshot());  // answered, not yet collected

    auto r2 = std::make_shared<NativeRun>("r2", RunKind::main);
    EXPECT_EQ(r2->decide("x", false).error(), "No native approval is pending");
    const auto id2 = post(*r2, "write", Json::object(), in(10s));
    manual->advance(10s);
    EXPECT_EQ(r2->decide(id2, true).error(), "Native approval expired");
    r2->request_cancel();
    EXPECT_EQ(r2->decide(id2, true).error(), "Native run is no longer active");
}

TEST_F(RunRecord, DedicatedKindsCanOnlyBeDeniedThroughTheGenericDecide) {
    for (const char* tool : {"skill_local", "desktop_click_local", "desktop_drag_proposed_local",
                             "desktop_semantic_local", "window_focus_local", "clipboard_write_local",
                             "task_file_scope_local", "routine_read_scope_local", "open_document_local",
                             "reveal_created_local"}) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        const auto id = post(*r, tool, Json::object(), in(10s));
        EXPECT_EQ(r->decide(id, false).error(), "Visual click requires an exact user-selected point approval") << tool;
        EXPECT_TRUE(r->decide(id, true)) << tool;
    }
    for (const char* tool : {"image_edit_transmit", "desktop_click_model_transmit", "calendar_delete_local"}) {
        auto r = std::make_shared<NativeRun>("r", RunKind::main);
        EXPECT_TRUE(r->decide(post(*r, tool, Json::object(), in(10s)), false)) << tool;
    }
}

TEST_F(RunRecord, OfConcurrentDecidesExactlyOneWins) {
    const auto id = post(*run, "write", Json::object(), in(10s));
    std::atomic<int> won{0}, consumed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto r = run->decide(id, t % 2 == 0);
            if (r) ++won;
            else if (r.error() == "Native approval has already been consumed") ++consumed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(consumed.load(), 7);
}

TEST_F(RunRecord, WaitEndsWithDecisionTimeoutCancelOrChange) {
    // A decision from another thread wakes the waiter and empties the slot.
    auto id = post(*run, "write", Json::object(), in(10s));
    auto waiter = start([&] { return run->wait_for_decision(id, in(10s)); });
    ASSERT_TRUE(run->decide(id, false));
    EXPECT_EQ(*waiter.get(), Decision::allow);
    EXPECT_FALSE(has_pending(*run));

    id = post(*run, "write", Json::object(), in(10s));
    auto timed = start([&] { return run->wait_for_decision(id, in(10s)); });
    manual->advance(10s);
    EXPECT_EQ(timed.get().error(), "Native approval timed out");

    EXPECT_EQ(run->wait_for_decision("other", in(10s)).error(), "Native pending action changed");
    {
        auto guard = run->pending.lock();
        guard->get().reset();
    }
    EXPECT_EQ(run->wait_for_decision(id, in(10s)).error(), "Native pending action disappeared");

    id = post(*run, "write", Json::object(), in(10s));
    auto cancelled = start([&] { return run->wait_for_decision(id, in(10s)); });
    run->request_cancel();
    EXPECT_EQ(cancelled.get().error(), "Native run cancelled");
}

}  // namespace
}  // namespace run_test
