// The child batch queue of one parent run: preparation refusals, text
// children on their threads with their "child_status" events, collect,
// cancellation and time windows, tool children, and stop and join.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tools/tool_family.hpp"
#include "features/children/api/child_batch.hpp"
#include "support/wait.hpp"

namespace {

using namespace native_child_queue;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;
using native_agent_core::RunRef;

const std::string kRun = "9b2f3c1e-4a5d-4e6f-8a7b-1c2d3e4f5a6b";
const std::string kHex(64, 'a');

Result<Prepared> prepare(std::string_view tool, const Json& args) {
    return Prepared::prepare(kRun, kRun, tool, args, "gpt-5", kHex, kHex);
}

Prepared queue_call(std::vector<std::string> tasks, bool tools = false) {
    Json args{{"tasks", tasks}};
    if (tools) args["mode"] = "tools";
    return prepare("sessions_queue", args).value();
}

Prepared collect_call(const Json& ids) { return prepare("sessions_collect", Json{{"childIds", ids}}).value(); }

TEST(ChildBatchPrepare, RefusalsInTheirOrder) {
    const std::string task1024(1024, 'x');
    struct Case {
        const char* tool;
        Json args;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"sessions_queue", Json::object(), "Choose task OR tasks, not both"},
        {"sessions_queue", Json{{"task", "a"}, {"tasks", {"b"}}}, "Choose task OR tasks, not both"},
        {"sessions_queue", Json{{"tasks", {"a", "a"}}}, "One or two distinct exact tasks, each1..1024UTF8 bytes"},
        {"sessions_queue", Json{{"task", "   "}}, "One or two distinct exact tasks, each1..1024UTF8 bytes"},
        {"sessions_queue", Json{{"task", std::string(1025, 'x')}},
         "One or two distinct exact tasks, each1..1024UTF8 bytes"},
        {"sessions_queue", Json{{"task", std::string("a\0b", 3)}},
         "One or two distinct exact tasks, each1..1024UTF8 bytes"},
        {"sessions_queue", Json{{"task", task1024}}, nullptr},
        {"sessions_queue", Json{{"tasks", {"a", "b"}}, {"mode", "tools"}}, "Tool mode permits exactly one child task"},
        {"sessions_queue", Json{{"task", "a"}, {"mode", "Text"}}, "mode must be text or tools"},
        {"sessions_queue", Json{{"task", "a"}, {"extra", 1}}, "Only task OR tasks accepted"},
        {"sessions_queue", Json{{"task", 7}}, "Only task OR tasks accepted"},
        {"sessions_collect", Json{{"childId", kRun}, {"afterReport", 2}}, nullptr},
        {"sessions_collect", Json{{"childId", kRun}, {"afterReport", 3}}, "Report cursor exceeds2"},
        {"sessions_collect", Json{{"childId", kRun}, {"extra", true}}, "Only childId OR childIds accepted"},
        {"sessions_collect", Json::object(), "Choose childId OR childIds"},
        {"sessions_collect", Json{{"childId", "not-a-uuid"}}, "One or two distinct host child IDs required"},
        {"sessions_collect", Json{{"childIds", {kRun, kRun}}}, "One or two distinct host child IDs required"},
        {"sessions_spawn", Json{{"task", "a"}}, "Unknown child registry action"},
    };
    for (const auto& c : cases) {
        auto got = prepare(c.tool, c.args);
        if (c.error) EXPECT_EQ(got.error(), c.error) << c.args.dump();
        else EXPECT_TRUE(got.has_value()) << c.args.dump() << (got ? "" : got.error());
    }
    EXPECT_EQ(Prepared::prepare(kRun, "another", "sessions_queue", Json{{"task", "a"}}, "m", kHex, kHex).error(),
              "Workflow creation requires exact direct main actor");
    EXPECT_EQ(Prepared::prepare(kRun, kRun, "sessions_queue", Json{{"task", "a"}}, "m", "short", kHex).error(),
              "Exact host model/provider/policy required");
}

TEST(ChildBatchPrepare, CardsNameEveryChildAndTheConsent) {
    auto call = queue_call({"first", "second"});
    Json card = call.summary();
    EXPECT_EQ(card["mode"], "text");
    EXPECT_EQ(card["childModeConsent"], "Text-only single inference, no tools");
    EXPECT_EQ(card["allowedChildTools"], Json::array());
    ASSERT_EQ(card["tasks"].size(), 2u);
    EXPECT_EQ(card["tasks"][1],
              (Json{{"order", 2}, {"childId", call.children[1].first}, {"task", "second"}, {"model", "gpt-5"},
                    {"providerBinding", kHex}, {"maxInferences", 1}, {"additionalApiChargesPossible", true}}));
    Json tools = queue_call({"look"}, true).summary();
    EXPECT_EQ(tools["allowedChildTools"], (Json{"read", "web_fetch"}));
    EXPECT_EQ(tools["tasks"][0]["maxInferences"], 8);
    EXPECT_EQ(collect_call(Json{kRun}).summary()["waitSeconds"], 600);
}

// A parent run with a registry, a scripted inference and the events it announced.
struct Parent {
    RunRef run = std::make_shared<NativeRun>(kRun, RunKind::main);
    RegistryRef registry = Registry::create(kRun);
    std::mutex mu;
    std::vector<Json> events;
    // The scripted model: each call answers `reply(task)`; `hold` keeps a call
    // waiting for the session until released (or cancelled).
    std::function<Result<Json>(const std::string& task)> reply = [](const std::string&) {
        return Result<Json>(Json{{"type", "final"}, {"text", "ok"}});
    };
    std::atomic<bool> hold{false};
    std::atomic<bool> held_in_model{false};
    std::atomic<bool> ignore_cancel{false};
    std::atomic<bool> answer_after_cancel{false};
    std::vector<std::string> start_errors;

    InferenceContext inference() {
        InferenceContext ctx;
        ctx.verify_context = [] { return base::ok(); };
        ctx.infer = [this](std::vector<Json> messages, base::MonoTime, std::shared_ptr<std::atomic<bool>> cancel,
                           const std::function<Status()>& start) -> Result<Json> {
            while (hold.load() && (ignore_cancel.load() || !cancel->load())) std::this_thread::yield();
            if (cancel->load() && !ignore_cancel.load()) return base::fail(std::string("Shared model wait cancelled/expired"));
            auto started = start();
            if (!started) return base::fail(started.error());
            auto again = start();  // a second start of the same child
            {
                std::lock_guard<std::mutex> lock(mu);
                start_errors.push_back(again ? "" : again.error());
            }
            EXPECT_EQ(messages.at(0)["content"].get<std::string>().size(), 299u);
            // A model still answering when the child's time runs out.
            while (answer_after_cancel.load() && !cancel->load()) std::this_thread::yield();
            return reply(messages.at(1)["content"].get<std::string>());
        };
        return ctx;
    }
    StatusSink sink() {
        return [this](Json payload) {
            std::lock_guard<std::mutex> lock(mu);
            events.push_back(std::move(payload));
        };
    }
    std::vector<std::string> phases() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e["phase"]);
        return out;
    }
    Json collect(const Json& ids, std::chrono::milliseconds within = std::chrono::seconds(20)) {
        return registry->collect(collect_call(ids), run->cancel_requested, base::mono_now() + within, {}).value();
    }
    ~Parent() {
        if (registry) registry->stop_and_join();
    }
};

TEST(ChildBatch, TextChildAnswersOnceAndAnnouncesItsPhases) {
    Parent p;
    p.reply = [](const std::string&) { return Result<Json>(Json{{"type", "final"}, {"text", "  spaced  "}}); };
    auto call = queue_call({"weigh the options"});
    auto queued = p.registry->queue(call, p.run, p.inference(), p.sink()).value();
    EXPECT_EQ(queued, (Json{{"childIds", {call.children[0].first}}, {"partial", false}}));
    Json collected = p.collect(queued["childIds"]);
    EXPECT_EQ(collected, (Json{{"results", {{{"childId", call.children[0].first}, {"status", "completed"},
                                             {"text", "  spaced  "}}}},
                               {"complete", true},
                               {"untrustedAdvice", true}}));
    ASSERT_TRUE(test_support::wait_until([&] { return p.phases().size() == 3; }));
    EXPECT_EQ(p.phases(), (std::vector<std::string>{"queued", "running", "completed"}));
    EXPECT_EQ(p.events[0]["childId"], call.children[0].first);
    EXPECT_EQ(p.start_errors, std::vector<std::string>{"Child was already started"});
}

TEST(ChildBatch, RepliesThatAreNotOneShortFinalAnswerFail) {
    const Json replies[] = {
        Json{{"type", "final"}, {"text", std::string(513, 'a')}},
        Json{{"type", "final"}, {"text", "   "}},
        Json{{"type", "final"}, {"text", "a"}, {"extra", 1}},
        Json{{"type", "tool"}, {"text", "a"}},
    };
    for (const auto& reply : replies) {
        Parent p;
        p.reply = [reply](const std::string&) { return Result<Json>(reply); };
        auto queued = p.registry->queue(queue_call({"task"}), p.run, p.inference(), p.sink()).value();
        Json got = p.collect(queued["childIds"]);
        EXPECT_EQ(got["results"][0]["status"], "failed") << reply.dump();
        EXPECT_EQ(got["results"][0]["retryAllowed"], false);
    }
    Parent exact;
    exact.reply = [](const std::string&) { return Result<Json>(Json{{"type", "final"}, {"text", std::string(512, 'a')}}); };
    auto queued = exact.registry->queue(queue_call({"task"}), exact.run, exact.inference(), exact.sink()).value();
    EXPECT_EQ(exact.collect(queued["childIds"])["results"][0]["status"], "completed");
}

TEST(ChildBatch, BatchLimitsHoldOverTheWholeRun) {
    Parent p;
    ASSERT_TRUE(p.registry->queue(queue_call({"one"}), p.run, p.inference(), p.sink()));
    EXPECT_EQ(p.registry->queue(queue_call({"one"}), p.run, p.inference(), p.sink()).error(),
              "Two child maximum or repeated task; entire new batch refused");
    EXPECT_EQ(p.registry->queue(queue_call({"two", "three"}), p.run, p.inference(), p.sink()).error(),
              "Two child maximum or repeated task; entire new batch refused");
    ASSERT_TRUE(p.registry->queue(queue_call({"two"}), p.run, p.inference(), p.sink()));
    EXPECT_EQ(p.registry->queue(queue_call({"four"}), p.run, p.inference(), p.sink()).error(),
              "Two child maximum or repeated task; entire new batch refused");
    EXPECT_EQ(p.registry->queue(collect_call(Json{kRun}), p.run, p.inference(), p.sink()).error(),
              "Queue request required");
    EXPECT_EQ(p.registry->collect(collect_call(Json{kRun}), p.run->cancel_requested, base::mono_now(), {}).error(),
              "Only this parent's exact host-issued children can be collected");
}

TEST(ChildBatch, CollectOfAQueuedChildReturnsIncompleteAtItsDeadline) {
    Parent p;
    p.hold.store(true);
    auto queued = p.registry->queue(queue_call({"slow"}), p.run, p.inference(), p.sink()).value();
    Json got = p.collect(queued["childIds"], std::chrono::milliseconds(30));
    EXPECT_EQ(got["complete"], false);
    EXPECT_EQ(got["results"][0], (Json{{"childId", queued["childIds"][0]}, {"status", "queued"}}));
    p.hold.store(false);
}

TEST(ChildBatch, CancellingTheParentCancelsAWaitingChild) {
    Parent p;
    p.hold.store(true);
    auto queued = p.registry->queue(queue_call({"never starts"}), p.run, p.inference(), p.sink()).value();
    p.run->request_cancel();
    ASSERT_TRUE(test_support::wait_until([&] { return p.phases().size() == 2; }));
    EXPECT_EQ(p.phases(), (std::vector<std::string>{"queued", "cancelled"}));
    EXPECT_EQ(p.registry->collect(collect_call(queued["childIds"]), p.run->cancel_requested, base::mono_now(), {})
                  .error(),
              "Parent cancelled");
}

TEST(ChildBatch, AChildWhoseTimeEndsWhileTheModelAnswersEndsCancelled) {
    Parent p;
    p.answer_after_cancel.store(true);
    auto call = queue_call({"long"});
    call.batch_deadline = base::mono_now() + std::chrono::milliseconds(50);
    auto queued = p.registry->queue(call, p.run, p.inference(), p.sink()).value();
    ASSERT_TRUE(test_support::wait_until([&] { return p.phases().size() == 3; }));
    EXPECT_EQ(p.phases().back(), "cancelled");
    EXPECT_EQ(p.registry->terminal_snapshot(),
              (Json{{"results", {{{"childId", queued["childIds"][0]}, {"status", "cancelled"}}}}}));
}

TEST(ChildBatch, ToolChildRunsItsDriveAndAnnouncesNothing) {
    Parent p;
    auto child = std::make_shared<NativeRun>("child-run", RunKind::worker);
    ToolJob job{child, [child](std::shared_ptr<std::atomic<bool>>, base::MonoTime) -> Result<Json> {
                    child->finish_with_outcome(std::string("found it"), std::nullopt);
                    return Json{{"type", "final"}, {"text", "found it"}};
                }};
    auto queued = p.registry->queue_tools(queue_call({"look"}, true), p.run, job).value();
    EXPECT_EQ(p.collect(queued["childIds"])["results"][0]["text"], "found it");
    EXPECT_TRUE(p.phases().empty());
}

TEST(ChildBatch, ToolChildOutOfTimeBeforeItStartsFinishesItsRunWithoutDriving) {
    Parent p;
    auto child = std::make_shared<NativeRun>("child-run", RunKind::worker);
    std::atomic<bool> driven{false};
    ToolJob job{child, [&driven](std::shared_ptr<std::atomic<bool>>, base::MonoTime) -> Result<Json> {
                    driven.store(true);
                    return Json{{"type", "final"}, {"text", "x"}};
                }};
    auto call = queue_call({"late"}, true);
    call.batch_deadline = base::mono_now() - std::chrono::seconds(1);
    auto queued = p.registry->queue_tools(call, p.run, job).value();
    EXPECT_EQ(p.collect(queued["childIds"])["results"][0]["status"], "cancelled");
    EXPECT_FALSE(driven.load());
    EXPECT_EQ(child->status_snapshot().value()["error"],
              "Child dispatch stopped before a confirmed result; no retry");
}

TEST(ChildBatch, AChildThatOutlivesTheJoinWindowLeavesTheStopUnconfirmed) {
    auto p = std::make_unique<Parent>();
    p->hold.store(true);
    p->ignore_cancel.store(true);
    ASSERT_TRUE(p->registry->queue(queue_call({"stuck"}), p->run, p->inference(), p->sink()));
    EXPECT_FALSE(p->registry->stop_and_join());
    EXPECT_EQ(p->registry->terminal_snapshot()["results"][0]["status"], "unresolved");
    EXPECT_EQ(p->registry->queue(queue_call({"later"}), p->run, p->inference(), p->sink()).error(),
              "Parent queue closed or changed");
    p->hold.store(false);
    ASSERT_TRUE(test_support::wait_until([&] { return p->phases().size() == 2; }));
    p->registry.reset();  // the drop repeats the stop, still unconfirmed
    EXPECT_TRUE(EXIT_UNCERTAIN.load());
    EXIT_UNCERTAIN.store(false);
}

}  // namespace

namespace {

// The run as the routers show it to an arm; only the record matters here.
class View final : public native_agent::RunView {
public:
    explicit View(RunRef run) : run_(std::move(run)) {}
    const native_agent::CancelFlag& cancel() const override { return cancel_; }
    base::MonoTime now() const override { return base::mono_now(); }
    base::MonoTime run_deadline() const override { return now() + std::chrono::minutes(1); }
    base::MonoTime module_deadline() const override { return run_deadline(); }
    const std::filesystem::path& storage_root() const override { return root_; }
    Result<std::filesystem::path> resolve_folder(std::string_view) const override { return base::fail("none"); }
    const std::optional<std::filesystem::path>& workspace_root() const override { return workspace_; }
    std::optional<std::uint64_t> read_budget() const override { return std::nullopt; }
    bool code_backup() const override { return false; }
    bool continuation() const override { return false; }
    bool workflow_launched() const override { return false; }
    bool direct_main() const override { return true; }
    Status verify_tool_grant(std::string_view) const override { return base::ok(); }
    Result<native_agent::ModelRecipient> model_recipient(std::string_view) const override {
        return native_agent::ModelRecipient{"gpt-5", false, ""};
    }
    native_agent_core::NativeRun* record() const override { return run_.get(); }

private:
    RunRef run_;
    native_agent::CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::filesystem::path root_;
    std::optional<std::filesystem::path> workspace_;
};

class Exec final : public native_agent::ExecView {
public:
    const std::filesystem::path& storage_root() const override { return root_; }
    Result<std::filesystem::path> resolve_folder(std::string_view) const override { return base::fail("none"); }
    native_agent_tools::process::RunJobs* jobs() const override { return nullptr; }

private:
    std::filesystem::path root_;
};

TEST(ChildQueueTools, TheRunsLentRegistryTakesTheApprovedBatch) {
    native_agent::register_all_tool_families();
    auto arm = native_agent::family_arm(native_agent::Variant::ChildQueue);
    ASSERT_NE(arm, nullptr);
    Parent p;
    View view(p.run);
    const Json one{{"task", "name three risks"}};
    EXPECT_EQ(arm({"sessions_queue", one, kRun, view}).error(), "sessions_queue is not available in this build");

    auto& children = p.run->extension<RunChildren>();
    children.registry = p.registry;
    children.parent = p.run;
    children.facts = [] { return Result<RunChildren::Facts>(RunChildren::Facts{kRun, "gpt-5", kHex, kHex}); };
    children.verify_context = [](const Prepared&) { return base::ok(); };
    children.infer = [](const Prepared& call, std::vector<Json>, base::MonoTime, std::shared_ptr<std::atomic<bool>>,
                        const std::function<Status()>& start) -> Result<Json> {
        TRY(start());
        return Json{{"type", "final"}, {"text", "advice from " + call.model}};
    };
    children.sink = p.sink();
    children.run_deadline = base::mono_now() + std::chrono::seconds(20);

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Exec exec;
    auto queue = arm({"sessions_queue", one, kRun, view}).value();
    EXPECT_EQ(queue->summary()["tasks"][0]["task"], "name three risks");
    Json queued = std::move(*queue).execute({kRun, cancel, base::mono_now(), exec}).value();
    auto collect = arm({"sessions_collect", Json{{"childIds", queued["childIds"]}}, kRun, view}).value();
    Json got = std::move(*collect).execute({kRun, cancel, base::mono_now(), exec}).value();
    EXPECT_EQ(got["results"][0]["text"], "advice from gpt-5");
    EXPECT_EQ(got["complete"], true);

    auto tools = arm({"sessions_queue", Json{{"task", "look it up"}, {"mode", "tools"}}, kRun, view}).value();
    EXPECT_EQ(std::move(*tools).execute({kRun, cancel, base::mono_now(), exec}).error(),
              "sessions_queue is not available in this build");
    children = RunChildren{};
}

}  // namespace
