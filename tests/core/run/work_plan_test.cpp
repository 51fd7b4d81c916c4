// The live work plan: start, ordered updates with receipts or blocked reasons,
// and the event fields the window shows.

#include <gtest/gtest.h>

#include "core/run/work_plan.hpp"

namespace {

using nlohmann::json;
using namespace native_agent_core::work_plan;
namespace wp = native_agent_core::work_plan;

json steps(int n, const char* tool = "workspace_read") {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"task", std::string("t") + std::to_string(i)}, {"check", "c"}, {"tool", tool}});
    return list;
}

json start(int n = 3) { return {{"goal", "Ship it"}, {"steps", steps(n)}}; }

TEST(WorkPlan, StartValidation) {
    struct Case {
        const char* name;
        json args;
    };
    json control = start();
    control["goal"] = "line\nbreak";
    json blank = start();
    blank["steps"][1]["task"] = "   ";
    json long_goal = start();
    long_goal["goal"] = std::string(241, 'g');
    const std::vector<Case> invalid = {
        {"one step", start(1)},
        {"six steps", start(6)},
        {"agent tool", {{"goal", "g"}, {"steps", steps(2, "agent")}}},
        {"unknown tool", {{"goal", "g"}, {"steps", steps(2, "make_coffee")}}},
        {"control character", control},
        {"blank task", blank},
        {"long goal", long_goal},
    };
    for (const auto& c : invalid) {
        WorkPlan plan;
        EXPECT_EQ(wp::apply(plan, c.args).error(), "A plan needs a short goal and two to five steps, each with a task, a check and an actual tool name") << c.name;
        EXPECT_FALSE(plan.active());
    }
    WorkPlan plan;
    EXPECT_EQ(wp::apply(plan, json{{"goal", "g"}}).error(), "Use task_plan {goal,steps:[{task,check,tool}]} or {updates:[{step,receipt} or {step,blocked}]}");
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 1}, {"receipt", 1}, {"extra", 1}}}}}).error(), "Use task_plan {goal,steps:[{task,check,tool}]} or {updates:[{step,receipt} or {step,blocked}]}");
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", -1}, {"receipt", 1}}}}}).error(), "Use task_plan {goal,steps:[{task,check,tool}]} or {updates:[{step,receipt} or {step,blocked}]}");
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 1}, {"receipt", 1}}}}}).error(), "Start a plan first and update one or more pending steps");
}

TEST(WorkPlan, UpdatesCloseStepsInOrder) {
    WorkPlan plan;
    record(plan, 1, "workspace_read", true);  // before the plan: never evidence
    EXPECT_TRUE(plan.receipts.empty());
    ASSERT_TRUE(wp::apply(plan, start()));
    EXPECT_EQ(wp::apply(plan, start()).error(), "A plan is already active. Update it; do not restart completed work.");

    EXPECT_EQ(record(plan, 2, "workspace_read", true), std::pair(true, std::uint64_t{2}));
    EXPECT_EQ(record(plan, 3, "workspace_read", false), std::pair(false, std::uint64_t{3}));
    record(plan, 4, "command_run", true);
    record(plan, 5, "workspace_read", true);

    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 2}, {"receipt", 2}}}}}).error(), "Resolve the next pending step first");
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 1}, {"receipt", 1}}}}}).error(), "Use an unused matching receipt from this plan, or a concrete blocked reason");  // not recorded
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 1}, {"receipt", 4}}}}}).error(), "Use an unused matching receipt from this plan, or a concrete blocked reason");  // other tool
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 1}}}}}).error(), "Use an unused matching receipt from this plan, or a concrete blocked reason");
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 1}, {"receipt", 2}, {"blocked", "x"}}}}}).error(), "Use an unused matching receipt from this plan, or a concrete blocked reason");

    // A failing second update leaves the first step pending too.
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 1}, {"receipt", 2}}, {{"step", 2}, {"receipt", 2}}}}}).error(),
              "Use an unused matching receipt from this plan, or a concrete blocked reason");
    EXPECT_EQ(counts(plan), std::pair(std::size_t{3}, std::size_t{0}));
    ASSERT_TRUE(wp::apply(plan, json{{"updates", {{{"step", 1}, {"receipt", 2}}, {{"step", 2}, {"receipt", 5}}}}}));

    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 3}, {"blocked", std::string(221, 'b')}}}}}).error(), "Use an unused matching receipt from this plan, or a concrete blocked reason");
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 3}, {"blocked", "   "}}}}}).error(), "Use an unused matching receipt from this plan, or a concrete blocked reason");
    const std::string reason = std::string(" ") + std::string(219, 'b');
    ASSERT_TRUE(wp::apply(plan, json{{"updates", {{{"step", 3}, {"blocked", reason}}}}}));
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 3}, {"blocked", "again"}}}}}).error(), "No plan steps are pending");
    EXPECT_EQ(wp::apply(plan, start()).error(), "A plan is already active. Update it; do not restart completed work.");

    EXPECT_EQ(counts(plan), std::pair(std::size_t{0}, std::size_t{1}));
    const json fields = event_fields(plan);
    EXPECT_EQ(fields["goal"], "Ship it");
    EXPECT_EQ(fields["steps"][0], (json{{"step", 1}, {"task", "t0"}, {"check", "c"}, {"status", "evidence"},
                                        {"receipt", 2}, {"reason", nullptr}}));
    EXPECT_EQ(fields["steps"][2]["reason"], reason);
    EXPECT_EQ(fields["steps"][2]["status"], "blocked");
    EXPECT_EQ(updated_message(plan),
              "HOST_PLAN: Plan updated. Pending: 0; blocked: 1. This grants no permission. Continue the work or give "
              "the final answer when no steps are pending.");

    EXPECT_TRUE(clear(plan));
    EXPECT_FALSE(clear(plan));
    EXPECT_EQ(event_fields(plan), (json{{"goal", ""}, {"steps", json::array()}}));
}

TEST(WorkPlan, ReusedOrSmallerReceiptIsRefused) {
    WorkPlan plan;
    ASSERT_TRUE(wp::apply(plan, start()));
    record(plan, 7, "workspace_read", true);
    record(plan, 8, "workspace_read", true);
    ASSERT_TRUE(wp::apply(plan, json{{"updates", {{{"step", 1}, {"receipt", 8}}}}}));
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 2}, {"receipt", 8}}}}}).error(), "Use an unused matching receipt from this plan, or a concrete blocked reason");
    EXPECT_EQ(wp::apply(plan, json{{"updates", {{{"step", 2}, {"receipt", 7}}}}}).error(), "Use an unused matching receipt from this plan, or a concrete blocked reason");
}

}  // namespace
