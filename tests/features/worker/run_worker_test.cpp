#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "core/tools/execution_admission.hpp"
#include "features/clipboard/api/clipboard_review.hpp"
#include "features/history/api/agent_history.hpp"
#include "features/memory/api/memory.hpp"
#include "features/worker/api/worker.hpp"
#include "features/worker/worker_fixture.hpp"

using nlohmann::json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;

namespace {

using worker_test::RunThread;
using worker_test::history_text;


// A whole run handed to the worker as the main-chat launcher hands it,
// answered by the stand-in local server.
class RunWorker : public worker_test::WorkerApp {
protected:
    void SetUp() override {
        WorkerApp::SetUp();
        script(json{{"default", {{"directive", {{"type", "final"}, {"text", "Hello! How can I help?"}}}, {"chunk_size", 6}}}});
    }

    native_agent::WorkerInputs inputs(const native_agent_core::RunRef& run, std::string message = "hello") {
        native_agent::WorkerInputs in;
        in.app = app;
        in.paths = paths;
        in.workspace = (data / "workspace").string();
        in.run = run;
        in.origin.kind = native_agent::OriginKind::direct_main;
        in.origin.actor = std::make_shared<native_global_policy::NativeMainActor>(
            *native_global_policy::NativeMainActor::after_verified_main_window(run->id));
        in.message = std::move(message);
        return in;
    }
};

std::vector<std::string> kinds(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e["type"] != "delta") out.push_back(e["type"]);
    return out;
}

}  // namespace

TEST_F(RunWorker, AChatRunsToItsAnswerWithPromptCatalogueEventsAndOutcome) {
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    native_agent::run_worker::run_worker(inputs(run));

    auto seen = events();
    ASSERT_FALSE(seen.empty());
    std::uint64_t sequence = 0;
    for (const auto& e : seen) EXPECT_EQ(e["sequence"], ++sequence) << e.dump();
    auto types = kinds(seen);
    std::string joined;
    for (const auto& t : types) joined += t + " ";
    EXPECT_EQ(joined, "status warming assistant done ");
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const json& e) { return e["type"] == "delta"; }));
    EXPECT_EQ(seen.back()["status"], "completed");
    EXPECT_EQ(seen.back()["restartSafe"], true);
    EXPECT_EQ(seen.back()["deferExclusive"], false);
    EXPECT_EQ(std::find(types.begin(), types.end(), "error"), types.end());

    auto status = run->status_snapshot();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "completed");
    EXPECT_EQ((*status)["result"], "Hello! How can I help?");

    // The system prompt the model received: the main-chat template, the
    // canonical tool list, the fixed guides and the catalogue metadata line.
    auto log = test_support::read_file(data / "log.jsonl");
    json body;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        auto request = json::parse(line);
        if (request["path"] == "/v1/chat/completions") {
            body = json::parse(request["body"].get<std::string>());
            break;
        }
    }
    ASSERT_TRUE(body.is_object()) << log;
    std::string system = body["messages"][0]["content"];
    EXPECT_EQ(system.rfind("Tavlinor.Today ", 0), 0u);
    EXPECT_NE(system.find("\nCanonical tools:task_plan,agent,cluster_status,system_check,"), std::string::npos);
    EXPECT_NE(system.find("\nWorking on the computer: (1) Use the most direct tool"), std::string::npos);
    EXPECT_NE(system.find("\nPermission mode: "), std::string::npos);
    EXPECT_NE(system.find("HOST_SCHEMA_METADATA v0: none active."), std::string::npos);
    EXPECT_EQ(body["messages"].back()["role"], "user");

    // History: the start record and the recorded events, none of the streamed ones.
    auto history = history_text(paths.root, run->id);
    EXPECT_EQ(history.rfind(R"({"previousRunId":null,"text":"hello","type":"start"})", 0), 0u);
    EXPECT_NE(history.find(R"("type":"done")"), std::string::npos);
    EXPECT_EQ(history.find(R"("type":"delta")"), std::string::npos);

    // The lease was released: the next run can take the application's gate.
    EXPECT_TRUE(shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun));
}

TEST_F(RunWorker, ABusyGateFailsTheRunWithErrorThenDoneAndNoHistory) {
    auto held = shared_execution_admission::acquire(shared_execution_admission::Owner::NativeSettings);
    ASSERT_TRUE(held);
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::worker);
    native_agent::run_worker::run_worker(inputs(run));
    auto seen = events();
    ASSERT_EQ(seen.size(), 2u);
    const std::string text =
        "Another execution owns the application (NativeSettings); wait for completion or inspect an abandoned "
        "execution";
    EXPECT_EQ(seen[0], (json{{"type", "error"}, {"text", text}, {"runId", run->id}, {"runKind", "worker"},
                             {"sequence", 1}}));
    EXPECT_EQ(seen[1], (json{{"type", "done"}, {"status", "failed"}, {"restartSafe", true}, {"runId", run->id},
                             {"runKind", "worker"}, {"sequence", 2}}));
    EXPECT_EQ((*run->status_snapshot())["error"], text);
    EXPECT_TRUE(native_agent_history::files_of(paths.root, run->id).empty());
}

TEST_F(RunWorker, AMemoryOnlyWorkerRunWarnsAndAnnouncesItsSource) {
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::worker);
    run->extension<native_agent_core::ClipboardRequest>().requested.store(true);
    auto in = inputs(run);
    in.origin = native_agent::NativeExecutionOrigin{};
    in.origin.kind = native_agent::OriginKind::recurring;
    native_agent::run_worker::run_worker(std::move(in));
    auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0]["type"], "history_warning");
    EXPECT_EQ(seen[0]["text"].get<std::string>().size(), 173u);
    EXPECT_EQ(seen[1]["type"], "worker_lifecycle");
    EXPECT_EQ(seen[1]["source"], "schedule");
    EXPECT_EQ(seen.back()["type"], "done");
    EXPECT_EQ(seen.back()["restartSafe"], false);  // a clipboard request is never re-sent
    EXPECT_TRUE(native_agent_history::files_of(paths.root, run->id).empty());
}

TEST_F(RunWorker, CancelDuringAStreamedReplyEndsTheRunCancelled) {
    script(json{{"default",
                 {{"directive", {{"type", "final"}, {"text", std::string(400, 'x')}}},
                  {"chunk_size", 4},
                  {"chunk_delay_ms", 200}}}});
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    RunThread worker(run, [&] { native_agent::run_worker::run_worker(inputs(run)); });
    auto seen = events_until({"delta"});
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back()["type"], "delta") << "no streamed text within 60 s";
    auto cancelled_at = std::chrono::steady_clock::now();
    run->request_cancel();
    worker.join();  // the worker thread itself ends: nothing is left running
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
    for (auto& e : events()) seen.push_back(e);
    auto types = kinds(seen);
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "error");
    EXPECT_EQ(seen.back()["type"], "done");
    EXPECT_EQ(seen.back()["status"], "cancelled");
    EXPECT_EQ(seen.back()["restartSafe"], true);
    EXPECT_EQ((*run->status_snapshot())["status"], "cancelled");
    EXPECT_TRUE(shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun));
}

TEST_F(RunWorker, AToolCallWaitsForApprovalAndRunsOnceThroughTheRouters) {
    std::filesystem::create_directories(data / "workspace");
    auto reply = [](json directive) { return json{{"directive", directive}, {"chunk_size", 64}}; };
    script(json{{"rules",
                 {{{"when", {{"path", "/v1/chat/completions"}}},
                   {"replies",
                    {reply({{"type", "tool"}, {"tool", "tool_schema"}, {"args", {{"tools", {"write"}}}}}),
                     reply({{"type", "tool"},
                            {"tool", "write"},
                            {"args", {{"path", "note.txt"}, {"content", "written by the agent"}}}}),
                     reply({{"type", "final"}, {"text", "I wrote note.txt."}})}}}}}});
    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    RunThread worker(run, [&] { native_agent::run_worker::run_worker(inputs(run, "write a note")); });
    // An early "done" ends the wait too.
    auto seen = events_until({"approval", "done"}, std::chrono::seconds(120));
    if (seen.empty() || seen.back()["type"] != "approval") {
        std::string all;
        for (const auto& e : seen) all += e.dump() + "\n";
        FAIL() << "no approval within 120 s: " << all;
    }
    const json approval = seen.back();
    EXPECT_FALSE(std::filesystem::exists(data / "workspace" / "note.txt"));
    auto decided = run->decide(approval["action"]["actionId"].get<std::string>(), false);
    if (!decided) run->request_cancel();
    worker.join();
    ASSERT_TRUE(decided) << decided.error() << " " << approval.dump();
    for (auto& e : events()) seen.push_back(e);
    EXPECT_EQ(test_support::read_file(data / "workspace" / "note.txt"), "written by the agent");
    ASSERT_EQ(seen.back()["type"], "done");
    EXPECT_EQ(seen.back()["status"], "completed");
    EXPECT_EQ(seen.back()["restartSafe"], false);  // a tool ran
    EXPECT_EQ((*run->status_snapshot())["result"], "I wrote note.txt.");
}

TEST_F(RunWorker, SavedMemoryOwnMemoryAndTheCodeProjectReachThePromptAndTheAgentsMemoryUpdate) {
    ASSERT_TRUE(native_agent_memory::save(paths.root, std::nullopt,
                                          {{"m1", "fact", "has a dog named Bori", 1, std::nullopt}}));
    ASSERT_TRUE(native_agent_memory::save(paths.root, std::string("agent-7"),
                                          {{"m2", "lesson", "answer in tables", 2, std::nullopt}}));
    auto project = test_support::temp_dir("worker-project");
    test_support::write_file(paths.root / "native-code-project-v1.json",
                             json{{"path", project.string()}}.dump());
    std::optional<std::optional<std::string>> remembered_for;
    native_agent::LaunchHooks saved = native_agent::launch_hooks();
    native_agent::update_launch_hooks([&](native_agent::LaunchHooks& hooks) {
        hooks.remember_after_reply = [&](const native_agent::RememberArgs& args) { remembered_for = args.team_agent; };
    });

    auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    run->set_team("agent-7", false);  // the user chats with the agent directly
    native_agent::run_worker::run_worker(inputs(run, "Please remember that I like tea"));
    native_agent::set_launch_hooks(saved);
    std::filesystem::remove_all(project);
    EXPECT_EQ(events().back()["status"], "completed");

    std::string system;
    std::istringstream lines(test_support::read_file(data / "log.jsonl"));
    for (std::string line; std::getline(lines, line);)
        if (auto request = json::parse(line); request["path"] == "/v1/chat/completions") {
            system = json::parse(request["body"].get<std::string>())["messages"][0]["content"];
            break;
        }
    EXPECT_NE(system.find(" Reply in the user's language.\nSaved memory from earlier chats (follow lessons and "
                          "standing requests every time; use facts when relevant; do not recite):\n- [fact] has a dog "
                          "named Bori\nYOUR OWN MEMORY (what the user told you in your chat; follow lessons and "
                          "standing requests every time):\n- [lesson] answer in tables\n"),
              std::string::npos)
        << system;
    EXPECT_NE(system.find("\nCoding project: " + project.string() +
                          " (read, write, edit, command, process, grep and glob work here; paths are relative to it). "
                          "Coding: (1) Look first:"),
              std::string::npos);
    EXPECT_EQ(run->saved_memory.get(), "- has a dog named Bori\n- answer in tables");
    ASSERT_TRUE(remembered_for.has_value());
    EXPECT_EQ(*remembered_for, "agent-7");
}

TEST_F(RunWorker, TheMemoryUpdateAsksForgetAndCorrectionMessagesTooButNotADelegatedTask) {
    int updates = 0;
    native_agent::LaunchHooks saved = native_agent::launch_hooks();
    native_agent::update_launch_hooks([&](native_agent::LaunchHooks& hooks) {
        hooks.remember_after_reply = [&](const native_agent::RememberArgs&) { ++updates; };
    });
    struct Case {
        const char* message;
        std::optional<bool> delegated;  // a team agent's run
        int updates;
    };
    const Case cases[] = {
        {"Please forget my old address", std::nullopt, 1},
        {"That's wrong, the meeting is at 3", std::nullopt, 1},
        {"What's the weather like", std::nullopt, 0},
        {"Please remember that I like tea", true, 0},
    };
    for (const auto& c : cases) {
        updates = 0;
        auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
        if (c.delegated) run->set_team("agent-7", *c.delegated);
        native_agent::run_worker::run_worker(inputs(run, c.message));
        EXPECT_EQ(events().back()["status"], "completed") << c.message;
        EXPECT_EQ(updates, c.updates) << c.message;
    }
    native_agent::set_launch_hooks(saved);
}
