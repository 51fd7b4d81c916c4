// The worker's side of the child queue: a text child answers with one
// inference on the run's own shared session (the stand-in local server), its
// phases reach the main window, and the run's end publishes the child results.

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "features/worker/children.hpp"
#include "worker_fixture.hpp"

namespace w = native_agent::worker;
namespace cq = native_child_queue;
using nlohmann::json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;

namespace {

class Children : public worker_test::WorkerApp {};

TEST_F(Children, ATextChildAnswersOnTheRunsSessionAndTheRunsEndPublishesIt) {
    script(json{{"default", {{"directive", {{"type", "final"}, {"text", "three risks"}}}, {"chunk_size", 4}}}});
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    w::Emitter emitter;
    emitter.app = app;
    emitter.paths = paths;
    emitter.run = run;
    native_agent::NativeExecutionOrigin origin;
    auto session = std::make_shared<native_agent::SharedProviderSession>();
    auto registry = w::lend_children(paths, run, origin, native_agent::HostPolicyModel::load(paths), session, emitter);

    auto& lent = run->extension<cq::RunChildren>();
    ASSERT_EQ(lent.registry, registry);
    auto facts = lent.facts();
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->actor_run_id, "");  // not a direct main run: the preparation will refuse
    EXPECT_EQ(cq::Prepared::prepare(run->id, facts->actor_run_id, "sessions_queue", json{{"task", "x"}},
                                    facts->model, facts->binding, facts->policy)
                  .error(),
              "Workflow creation requires exact direct main actor");
    // The parent here is no slot's run, so the launch's context check is replaced.
    lent.verify_context = [](const cq::Prepared&) { return base::ok(); };
    auto call = cq::Prepared::prepare(run->id, run->id, "sessions_queue", json{{"task", "name three risks"}},
                                      facts->model, facts->binding, facts->policy)
                    .value();
    cq::InferenceContext inference;
    inference.verify_context = [] { return base::ok(); };
    inference.infer = [infer = lent.infer, call](std::vector<json> messages, base::MonoTime deadline,
                                                 std::shared_ptr<std::atomic<bool>> cancel,
                                                 const std::function<Status()>& start) {
        return infer(call, std::move(messages), deadline, std::move(cancel), start);
    };
    auto queued = registry->queue(call, run, inference, lent.sink);
    ASSERT_TRUE(queued) << queued.error();
    const std::string id = (*queued)["childIds"][0];
    auto collect = cq::Prepared::prepare(run->id, run->id, "sessions_collect", json{{"childId", id}}, facts->model,
                                         facts->binding, facts->policy)
                       .value();
    auto got = registry->collect(collect, run->cancel_requested, base::mono_now() + std::chrono::seconds(60), {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["results"][0]["text"], "three risks");

    EXPECT_FALSE(w::end_children(*registry, emitter));
    EXPECT_EQ(run->extension<cq::RunChildren>().registry, nullptr);
    auto seen = events();
    std::vector<std::string> phases;
    for (const auto& e : seen)
        if (e["type"] == "child_status") {
            EXPECT_EQ(e["childId"], id);
            phases.push_back(e["phase"]);
        }
    EXPECT_EQ(phases, (std::vector<std::string>{"queued", "running", "completed"}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["type"], "child_results");
    EXPECT_EQ(seen.back()["results"], (json{{{"childId", id}, {"status", "completed"}, {"text", "three risks"},
                                             {"untrustedAdvice", true}}}));
}

TEST_F(Children, ARunWithoutChildrenPublishesNoResults) {
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    w::Emitter emitter;
    emitter.app = app;
    emitter.paths = paths;
    emitter.run = run;
    auto registry = w::lend_children(paths, run, native_agent::NativeExecutionOrigin{},
                                     native_agent::HostPolicyModel::load(paths),
                                     std::make_shared<native_agent::SharedProviderSession>(), emitter);
    EXPECT_FALSE(w::end_children(*registry, emitter));
    EXPECT_TRUE(events().empty());
}

}  // namespace
