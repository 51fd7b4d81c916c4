// The chat history commands: listing with agent chats and snapshot tokens,
// forgetting the last message of a chat, and deleting the whole history.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "base/uuid.hpp"
#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/history/api/agent_history.hpp"
#include "features/providers/fake_servers.hpp"
#include "support/harness.hpp"

using nlohmann::json;
namespace na = native_agent;

namespace {

class HistoryCommands : public ::testing::Test {
protected:
    std::filesystem::path home = test_support::temp_dir("history-commands");
    std::unique_ptr<ipc::testing::Harness> h;
    types::StoragePaths paths;

    void SetUp() override {
        ipc::register_all_commands();
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        h = std::make_unique<ipc::testing::Harness>(ipc::testing::Harness::Options{.data_dir = home});
        paths = support::state::storage_paths().value();
        std::filesystem::create_directories(paths.root);
    }
    void TearDown() override {
        h.reset();
        auto guard = na::ACTIVE.lock();
        if (guard && guard->get() && *guard->get()) (*guard->get())->finish();
        if (guard) guard->get().reset();  // later tests in this process start from an empty slot
        std::filesystem::remove_all(home);
    }

    // A saved run: its start record and `events` more recorded events, the
    // last a completed "done" when `done` is set.
    std::string saved_run(std::optional<std::string> previous = std::nullopt, int events = 2, bool done = true) {
        const std::string id = base::uuid_v4();
        json start{{"type", "start"}, {"text", "question"}, {"previousRunId", previous ? json(*previous) : json()}};
        EXPECT_TRUE(native_agent_history::append(paths, id, std::nullopt, start));
        for (int i = 1; i <= events; ++i) {
            json e = i == events && done ? json{{"type", "done"}, {"status", "completed"}}
                                         : json{{"type", "assistant"}, {"text", "answer"}};
            e["runId"] = id;
            e["sequence"] = static_cast<std::uint64_t>(i);
            EXPECT_TRUE(native_agent_history::record(paths.root, e, std::nullopt));
        }
        return id;
    }
    void team_store(const json& agents) {
        test_support::write_file(paths.root / "native-agents-v1.json", json{{"agents", agents}}.dump());
    }
    na::RunRef live_run(na::RunKind kind, std::optional<std::string> agent = std::nullopt,
                        std::optional<std::string> id = std::nullopt) {
        auto run = std::make_shared<native_agent_core::NativeRun>(id ? *id : base::uuid_v4(), kind);
        if (agent) run->set_team(*agent, false);
        auto guard = na::ACTIVE.lock();
        guard->get() = run;
        return run;
    }
    ipc::testing::Answer forget(const std::string& id) {
        return h->invoke("native_agent_forget_run", json{{"request", {{"runId", id}}}});
    }
    json runs() {
        auto answer = h->invoke("native_agent_history");
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value["runs"];
    }
    std::size_t event_files() {
        std::size_t n = 0;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(paths.root / "native-agent-history-v1", ec)) {
            (void)e;
            ++n;
        }
        return n;
    }
};

}  // namespace

TEST_F(HistoryCommands, TheListingMarksAgentChatsTokensEveryRunAndShowsTheLiveRunAsRunning) {
    EXPECT_EQ(runs(), json::array());

    const std::string main_run = saved_run();
    const std::string agent_run = saved_run();
    const std::string unfinished = saved_run(std::nullopt, 1, false);
    team_store(json::array({{{"id", "agent-1"}, {"runs", {agent_run}}}}));

    auto listed = runs();
    ASSERT_EQ(listed.size(), 3u);
    for (auto& run : listed) {
        ASSERT_TRUE(run["snapshotToken"].is_string());
        EXPECT_EQ(run["snapshotToken"].get<std::string>().size(), 64u);
        EXPECT_EQ(run.contains("agentId"), run["runId"] == agent_run) << run.dump();
        if (run["runId"] == agent_run) {
            EXPECT_EQ(run["agentId"], "agent-1");
        }
        if (run["runId"] == unfinished) {
            EXPECT_EQ(run["status"], "interrupted");
        }
    }
    // The token is the digest of the summary's own text: equal summaries, equal tokens; a change, a new token.
    EXPECT_EQ(runs(), listed);

    auto live = live_run(na::RunKind::worker, std::nullopt, unfinished);
    for (auto& run : runs()) {
        if (run["runId"] == unfinished) {
            EXPECT_EQ(run["status"], "running");
        }
    }
    live->finish();
    (void)main_run;
}

TEST_F(HistoryCommands, ForgettingTakesOnlyTheLastMessageOfAChain) {
    const std::string first = saved_run();
    const std::string second = saved_run(first);
    const std::string alone = saved_run();

    auto refused = forget(first);
    EXPECT_EQ(refused.value, "Only the last message can be edited.");
    EXPECT_EQ(runs().size(), 3u);

    auto last = forget(second);
    ASSERT_TRUE(last.ok) << last.value.dump();
    EXPECT_EQ(last.value, (json{{"previousRunId", first}}));
    auto then_first = forget(first);
    ASSERT_TRUE(then_first.ok) << then_first.value.dump();
    EXPECT_EQ(then_first.value, (json{{"previousRunId", nullptr}}));
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0]["runId"], alone);

    EXPECT_EQ(forget("abc").value, "Invalid run");
    EXPECT_EQ(forget(base::uuid_v4()).value, "That message is no longer in the history.");
    EXPECT_EQ(forget(first).value, "That message is no longer in the history.");
}

TEST_F(HistoryCommands, ForgettingWaitsForTheSameChatOnly) {
    const std::string main_run = saved_run();
    const std::string agent_run = saved_run();
    team_store(json::array({{{"id", "agent-1"}, {"runs", {agent_run}}}}));

    // A live worker run of the main chat holds the main chat's last message.
    auto worker = live_run(na::RunKind::worker);
    EXPECT_EQ(forget(main_run).value, "This chat still has a running reply; stop it first.");
    // ... but not the agent's chat, which is removed from the team store too.
    auto agent = forget(agent_run);
    ASSERT_TRUE(agent.ok) << agent.value.dump();
    EXPECT_EQ(test_support::read_file(paths.root / "native-agents-v1.json").find(agent_run), std::string::npos);
    worker->finish();

    auto agent_live = live_run(na::RunKind::main, "agent-2");
    EXPECT_TRUE(forget(main_run).ok);
    agent_live->finish();
}

TEST_F(HistoryCommands, DeletingCountsRunsAndIntroductionsAndLeavesFoldersThatLookLikeEvents) {
    for (int i = 0; i < 3; ++i) saved_run(std::nullopt, 4);  // five event files each
    team_store(json::array({{{"id", "a"}, {"runs", json::array()}, {"introduction", {{"text", "hi"}}}},
                            {{"id", "b"}, {"runs", json::array()}, {"introduction", {{"text", "hello"}}}}}));
    std::filesystem::create_directories(paths.root / "native-agent-history-v1" / "kept.json");
    test_support::write_file(paths.root / "native-agent-history-v1" / "notes.txt", "x");
    std::filesystem::create_directories(paths.root / "native-history-hidden-v1" / "inner");
    test_support::write_file(paths.root / "native-history-hidden-v1" / "inner" / "copy.json", "{}");
    ASSERT_EQ(event_files(), 17u);

    auto live = live_run(na::RunKind::main);
    auto refused = h->invoke("native_agent_delete_history");
    EXPECT_EQ(refused.value, "Finish the active native operation before changing settings");
    EXPECT_EQ(event_files(), 17u);
    live->finish();

    auto deleted = h->invoke("native_agent_delete_history");
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_EQ(deleted.value, (json{{"removedCount", 5}}));
    EXPECT_EQ(event_files(), 2u);  // the folder named like an event and the text file stay
    EXPECT_TRUE(std::filesystem::is_directory(paths.root / "native-agent-history-v1" / "kept.json"));
    EXPECT_FALSE(std::filesystem::exists(paths.root / "native-history-hidden-v1"));
    EXPECT_EQ(test_support::read_file(paths.root / "native-agents-v1.json").find("introduction"), std::string::npos);
    EXPECT_FALSE(na::SETTINGS_BUSY.load());

    auto again = h->invoke("native_agent_delete_history");
    EXPECT_EQ(again.value, (json{{"removedCount", 0}}));
}
