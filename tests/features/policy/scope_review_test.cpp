// The task and routine scope requests and their reviews, and the private
// task-recovery notes.

#include <string>

#include "features/policy/api/scope_review.hpp"
#include "features/policy/api/task_recovery.hpp"
#include "support/run_fixture.hpp"

namespace run_test {
namespace {

using ScopeReviews = RunFixture;

TEST_F(ScopeReviews, ScopeRequestsAndReviews) {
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

TEST_F(ScopeReviews, PrivateTaskRecoveryNotes) {
    for (int i = 0; i < 10; ++i) add_task_recovery_note(*run, "note " + std::to_string(i));
    add_task_recovery_note(*run, "");
    EXPECT_EQ(get_private_task_recovery(*run)->size(), 8u);
    add_task_recovery_note(*worker, "x");
    poison(run->extension<native_agent_core::TaskRecovery>().notes);
    EXPECT_EQ(get_private_task_recovery(*run).error(), "Task recovery unavailable");
}

}  // namespace
}  // namespace run_test
