// The approved child of a completed direct main run, the child-queue context
// check and the tool-mode child body.

#include "features/launch/api/child.hpp"

#include "features/children/api/child_links.hpp"
#include "features/launch/api/run_start.hpp"
#include "features/providers/api/catalog.hpp"
#include "launcher_fixture.hpp"
#include "support/wait.hpp"

namespace na = native_agent;
namespace ch = native_agent::child;
using launch_test::json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;

namespace {

class ChildLaunch : public launch_test::Launcher {
protected:
    void TearDown() override {
        if (auto p = ch::parents::P().lock()) p->get().reset();
        Launcher::TearDown();
    }
    void script_final(const std::string& text) {
        test_support::write_file(home / "script.json",
                                 json{{"default", {{"directive", {{"type", "final"}, {"text", text}}}}}}.dump());
    }
    // A direct main run from the main window, run to its end.
    native_agent_core::RunRef completed_parent() {
        platform::shell::WebviewWindow window{"main", run::main_window_config().url};
        na::NativeStartRequest request;
        request.message = "write the plan";
        auto started = na::start_native_task(app, window, std::move(request), false);
        EXPECT_TRUE(started) << started.error();
        auto parent = slot_run();
        EXPECT_TRUE(wait_finished(parent));
        return parent;
    }
    ch::PrepareRequest request_for(const native_agent_core::RunRef& parent, std::string task = "  check the figures ") {
        return ch::PrepareRequest{parent->id, *native_child_links::parent_hash(*parent), "main", std::move(task)};
    }
};

TEST_F(ChildLaunch, OneReviewedChildTakesTheSlotFromItsCompletedParent) {
    EXPECT_EQ(ch::prepare(ch::PrepareRequest{base::uuid_v4(), std::string(64, 'a'), "main", "t"}, paths).error(),
              "No verified direct main parent in this process");

    auto parent = completed_parent();
    ASSERT_EQ(parent->status_snapshot()->at("status"), "completed");
    auto good = request_for(parent);
    struct Bad {
        ch::PrepareRequest request;
        const char* error;
    };
    const Bad bad[] = {
        {{good.parentId, good.parentHash, "Main", "t"}, "Only an explicit same-main child task is supported"},
        {{good.parentId, good.parentHash, " main", "t"}, "Only an explicit same-main child task is supported"},
        {{good.parentId, good.parentHash, "main", " \n "}, "Only an explicit same-main child task is supported"},
        {{good.parentId, good.parentHash, "main", std::string(32769, 'x')},
         "Only an explicit same-main child task is supported"},
        {{base::uuid_v4(), good.parentHash, "main", "t"}, "Selected parent changed"},
        {{good.parentId, std::string(64, 'a'), "main", "t"}, "Selected parent changed"},
    };
    for (const auto& b : bad) EXPECT_EQ(ch::prepare(b.request, paths).error(), b.error) << b.request.target;
    EXPECT_TRUE(ch::prepare({good.parentId, good.parentHash, "main", std::string(32768, 'x')}, paths));

    // A cancelled preview cannot be confirmed.
    auto cancelled = ch::prepare(good, paths);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*ch::previews::R().cancel((*cancelled)["nonce"].get<std::string>()), "pending_cancelled");
    EXPECT_EQ(ch::confirm_prepared(app, (*cancelled)["nonce"]).error(), "Browser approval does not match; prepare again");

    auto prepared = ch::prepare(good, paths);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["expiresInSeconds"], 60);
    const json& summary = (*prepared)["summary"];
    EXPECT_EQ(summary["task"], "check the figures");
    EXPECT_EQ(summary["parentRunId"], parent->id);
    EXPECT_EQ(summary["depth"], 1);
    EXPECT_EQ(summary["historyCopied"], false);
    EXPECT_TRUE(summary["allowedTools"].is_array());
    EXPECT_EQ(summary["warning"],
              "One child only. Tools use requester/target/default leaf policy intersection and fresh approvals. Memory "
              "tools and recursive spawning are unavailable. API model uses your key; only this new task and approved "
              "tool results are sent. No parent transcript/profile transfer or automatic parent inference.");

    auto started = ch::confirm_prepared(app, (*prepared)["nonce"]);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->runId, summary["childRunId"]);
    auto child = slot_run();
    ASSERT_EQ(child->id, started->runId);
    EXPECT_EQ(child->kind, RunKind::worker);
    // The confirmation consumed the preview.
    EXPECT_EQ(ch::confirm_prepared(app, (*prepared)["nonce"]).error(), "Browser approval does not match; prepare again");
    ASSERT_TRUE(wait_finished(child));
    auto events = run_events(child->id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["origin"],
              (json{{"channel", "native-child"}, {"parentRunId", parent->id}, {"target", "main"}, {"depth", 1},
                    {"warning", "One-shot same-main child. No parent transcript or profile imported. Each tool needs "
                                "fresh local approval; no automatic parent inference or remote delivery."}}));

    // The link and the child's terminal marker are on disk, written once.
    const auto links = paths.root / "native-child-links-v1";
    auto link = json::parse(test_support::read_file(links / (parent->id + ".json")));
    EXPECT_EQ(link["childId"], child->id);
    EXPECT_EQ(link["depth"], 1);
    // The marker is written as the child's run ends, after its finished flag.
    json marker;
    EXPECT_TRUE(test_support::wait_until([&] {
        std::error_code ec;
        if (!std::filesystem::exists(links / (child->id + ".done.json"), ec)) return false;
        marker = json::parse(test_support::read_file(links / (child->id + ".done.json")), nullptr, false);
        return !marker.is_discarded();
    })) << "no terminal marker for the child";
    EXPECT_EQ(marker["status"], "completed");

    // The child holds the slot now; with the parent back in it, the parent counts as claimed.
    EXPECT_EQ(ch::prepare(good, paths).error(), "Parent is no longer the current live registry run");
    na::ACTIVE.lock()->get() = parent;
    EXPECT_EQ(ch::prepare(good, paths).error(), "Parent already claimed; no automatic retry");
}

TEST_F(ChildLaunch, ParentMustBeAFinishedCompletedMainRun) {
    auto running = occupy();
    EXPECT_EQ(native_child_links::parent_hash(*running).error(), "Parent is not a completed main run");
    running->request_cancel();
    running->finish_with_outcome(std::nullopt, std::nullopt);
    EXPECT_EQ(native_child_links::parent_hash(*running).error(), "Failed/cancelled parent is ineligible");
    auto worker = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::worker);
    worker->finish_with_outcome(std::string("x"), std::nullopt);
    EXPECT_EQ(native_child_links::parent_hash(*worker).error(), "Parent is not a completed main run");

    auto done = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    done->finish_with_outcome(std::string("answer"), std::nullopt);
    auto hash = native_child_links::parent_hash(*done);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 64u);
    EXPECT_EQ(*native_child_links::parent_hash(*done), *hash);

    // One link per parent, written once.
    const std::string child = base::uuid_v4();
    EXPECT_EQ(native_child_links::reserve(paths.root, done->id, *hash, done->id).error(), "Invalid host child association");
    EXPECT_EQ(native_child_links::reserve(paths.root, done->id, std::string(64, 'A'), child).error(),
              "Invalid host child association");
    auto link = native_child_links::reserve(paths.root, done->id, *hash, child);
    ASSERT_TRUE(link) << link.error();
    EXPECT_TRUE(*native_child_links::already_claimed(paths.root, done->id));
    EXPECT_EQ(native_child_links::reserve(paths.root, done->id, *hash, base::uuid_v4()).error(),
              "Child already claimed or association unavailable; no automatic retry");
    EXPECT_EQ(native_child_links::finish(paths.root, *link, "running").error(), "Invalid child terminal report");
    EXPECT_TRUE(native_child_links::finish(paths.root, *link, "failed"));
    EXPECT_EQ(native_child_links::finish(paths.root, *link, "completed").error(),
              "Child already claimed or association unavailable; no automatic retry");
}

TEST_F(ChildLaunch, ToolModeChildFinalLimitAndQueueContext) {
    auto parent = occupy();
    const std::string model = providers::catalog::build_model_state(paths)->active_model_id;
    const std::string binding = *na::delegation_binding(paths, model);
    const std::string policy = *native_global_policy::review_fingerprint(paths.root.string());
    EXPECT_TRUE(na::verify_child_queue_context(paths, *parent, model, binding, policy));
    EXPECT_EQ(na::verify_child_queue_context(paths, *parent, "gpt-5", binding, policy).error(),
              "Parent model/provider/policy changed");
    EXPECT_EQ(na::verify_child_queue_context(paths, *parent, model, std::string(64, 'c'), policy).error(),
              "Parent model/provider/policy changed");
    auto stranger = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    EXPECT_EQ(na::verify_child_queue_context(paths, *stranger, model, binding, policy).error(),
              "Exact parent no longer current");

    auto child_run = [&](const std::string& final_text) {
        script_final(final_text);
        na::OwnedToolChild c;
        c.paths = paths;
        c.child = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::worker);
        c.parent = parent;
        c.cancel = std::make_shared<std::atomic<bool>>(false);
        c.deadline = base::mono_now() + std::chrono::seconds(60);
        c.task = "sum it up";
        c.parent_session = std::make_shared<na::SharedProviderSession>();
        c.model = model;
        c.binding = binding;
        c.policy_fingerprint = policy;
        auto record = c.child;
        return std::make_pair(na::run_owned_tool_child(std::move(c)), record);
    };
    auto [exact, exact_record] = child_run(std::string(512, 'a'));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, (json{{"type", "final"}, {"text", std::string(512, 'a')}}));
    EXPECT_EQ(exact_record->status_snapshot()->at("status"), "completed");

    auto [over, over_record] = child_run(std::string(513, 'a'));
    EXPECT_EQ(over.error(), "Child final exceeds512UTF8 bytes");
    EXPECT_EQ(over_record->status_snapshot()->at("error"), "Child final exceeds512UTF8 bytes");

    // A parent that ended refuses the child's model call.
    parent->finish();
    auto [ended, ended_record] = child_run("late");
    EXPECT_EQ(ended.error(), "Parent ended/cancelled");
    EXPECT_TRUE(ended_record->finished.load());
}

}  // namespace
