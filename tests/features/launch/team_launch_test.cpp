// The run slot as the team, the schedules and the introductions see it, and
// the team and lane launchers.

#include "features/launch/api/team_launch.hpp"

#include "core/quit/shutdown.hpp"
#include "features/launch/api/run_start.hpp"
#include "launcher_fixture.hpp"

namespace na = native_agent;
using launch_test::json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;

namespace {

class TeamLaunch : public launch_test::Launcher {
protected:
    void TearDown() override {
        if (auto chats = na::AUXILIARY_CHATS.lock()) chats->get().clear();
        native_child_queue::EXIT_UNCERTAIN.store(false);
        native_agents::set_pump_pass({});
        na::PRIORITY_WAIT_MS.store(0);  // other suites of this binary start from a clean mark
        Launcher::TearDown();
    }
    void write_team(json agents) {
        test_support::write_file(paths.root / "native-agents-v1.json",
                                 json{{"agents", std::move(agents)}, {"dismissedAgents", json::array()}}.dump());
    }
    json team() { return json::parse(test_support::read_file(paths.root / "native-agents-v1.json")); }
    static std::shared_ptr<NativeRun> agent_run(std::string agent) {
        auto run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
        run->set_team(std::move(agent), true);
        return run;
    }
    // Bounded wait for the run's "done" event.
    bool wait_done(const std::string& run_id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : run_events(run_id))
                if (e["type"] == "done") return true;
            std::this_thread::yield();
        }
        return false;
    }
};

TEST_F(TeamLaunch, SlotAnswersFollowLiveRunsAndFlags) {
    EXPECT_TRUE(na::local_team_slot(app));
    EXPECT_FALSE(na::local_team_slot(app)->auxiliary);
    EXPECT_TRUE(*na::scheduled_slot_available());

    auto live = occupy();
    EXPECT_FALSE(na::local_team_slot(app));
    EXPECT_FALSE(*na::scheduled_slot_available());
    live->finish();  // a finished record held in the slot counts as free
    EXPECT_TRUE(na::local_team_slot(app));
    EXPECT_TRUE(*na::scheduled_slot_available());

    auto chat = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    na::AUXILIARY_CHATS.lock()->get().push_back(chat);
    EXPECT_FALSE(na::local_team_slot(app));
    EXPECT_FALSE(*na::scheduled_slot_available());
    chat->finish();

    na::SETTINGS_BUSY.store(true);
    EXPECT_FALSE(na::local_team_slot(app));
    EXPECT_FALSE(*na::scheduled_slot_available());
    na::SETTINGS_BUSY.store(false);
    native_child_queue::EXIT_UNCERTAIN.store(true);
    EXPECT_FALSE(na::local_team_slot(app));
    EXPECT_FALSE(*na::scheduled_slot_available());
}

TEST_F(TeamLaunch, PriorityHoldLastsUnder6000Ms) {
    na::note_priority_waiting();
    const std::uint64_t mark = na::PRIORITY_WAIT_MS.load();
    ASSERT_GT(mark, 0u);
    EXPECT_TRUE(na::priority_hold_in_force(mark + 5999));
    EXPECT_FALSE(na::priority_hold_in_force(mark + 6000));
    EXPECT_TRUE(na::priority_hold_in_force(mark - 1000));  // a clock set back counts as 0 ms
}

TEST_F(TeamLaunch, OccupiedAgentsAndTheIdleGuard) {
    write_team(json::array({{{"id", "a1"}, {"runs", json::array()}}, {{"id", "a2"}, {"runs", json::array()}}}));
    auto first = agent_run("a1");
    {
        auto guard = na::ACTIVE.lock();
        guard->get() = first;
    }
    auto plain = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    auto finished = agent_run("a2");
    finished->finish();
    {
        auto chats = na::AUXILIARY_CHATS.lock();
        chats->get() = {agent_run("a1"), plain, finished, agent_run("a2")};
    }
    EXPECT_EQ(na::occupied_team_threads(), (std::vector<std::string>{"a1", "a1", "a2"}));

    auto dismiss = [](json& store) -> Result<json> {
        store["dismissedAgents"].push_back(store["agents"][0]);
        store["agents"].erase(0);
        return json("dismissed");
    };
    EXPECT_EQ(na::with_idle_team_agent("a1", paths.root, dismiss).error(),
              "Finish or stop this agent's current task before dismissing it.");
    EXPECT_EQ(team()["agents"].size(), 2u);

    na::AUXILIARY_CHATS.lock()->get().clear();
    first->finish();  // its only run has finished, though still held in the slot
    auto done = na::with_idle_team_agent("a1", paths.root, dismiss);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "dismissed");
    EXPECT_EQ(team()["dismissedAgents"][0]["id"], "a1");
}

TEST_F(TeamLaunch, TeamStartRetriesFreshOnceAndLaneStartsBesideTheSlot) {
    const std::string stale = base::uuid_v4();  // recorded, but its conversation is gone
    write_team(json::array({{{"id", "a1"}, {"runs", json::array({stale})}}}));

    auto live = occupy();
    EXPECT_EQ(na::start_team_task(app, "a1", "collect figures", std::nullopt, false).error(),
              "A native run is already active; cancel it before starting another");
    EXPECT_EQ(na::start_team_task(app, "a1", "collect figures", std::nullopt, true).error(), "exclusive_chat_required");

    // A lane run does not take the single slot; it never continues a conversation.
    native_agent_core::Lane lane{7001, "helper-1", "der"};
    auto lane_run = na::start_lane_task(app, "a1", "render the chart", std::nullopt, lane);
    ASSERT_TRUE(lane_run) << lane_run.error();
    EXPECT_EQ(slot_run(), live);
    EXPECT_EQ(team()["agents"][0]["runs"].back(), *lane_run);
    ASSERT_TRUE(wait_done(*lane_run));
    live->finish();

    auto started = na::start_team_task(app, "a1", "collect figures", std::string("gemma4-e4b"), false);
    ASSERT_TRUE(started) << started.error();
    auto run = slot_run();
    ASSERT_EQ(run->id, *started);
    EXPECT_EQ(run->team.get(), (std::pair<std::string, bool>{"a1", true}));
    EXPECT_EQ(team()["agents"][0]["runs"].back(), *started);
    ASSERT_TRUE(wait_finished(run));

    EXPECT_EQ(na::start_team_task(app, "a1", "x", std::string("other-model"), false).error(),
              "Reviewed model changed before start; review the current model again");
}

TEST_F(TeamLaunch, LaunchersNeedTheMainWindow) {
    platform::shell::HeadlessBackend::Options o;
    o.app_data_dir = home / "app2";
    auto bare_backend = std::make_shared<platform::shell::HeadlessBackend>(o);
    platform::shell::Builder b;
    auto bare = b.build(bare_backend, {});
    ASSERT_TRUE(bare) << bare.error();
    write_team(json::array({{{"id", "a1"}, {"runs", json::array()}}}));
    const std::string before = test_support::read_file(paths.root / "native-agents-v1.json");
    EXPECT_EQ(na::start_team_task(*bare, "a1", "t", std::nullopt, false).error(), "The Tavlinor window is not open");
    EXPECT_EQ(na::start_lane_task(*bare, "a1", "t", std::nullopt, {}).error(), "The Tavlinor window is not open");
    EXPECT_EQ(test_support::read_file(paths.root / "native-agents-v1.json"), before);
}

TEST_F(TeamLaunch, IntroductionSlotHoldsTheSlotUntilDropped) {
    std::atomic<int> pumped{0};
    native_agents::set_pump_pass([&pumped](const platform::shell::App&) { pumped.fetch_add(1); });
    {
        auto first = na::try_introduction_slot(app);
        ASSERT_TRUE(first && *first) << (first ? "busy" : first.error());
        auto held = (*first)->run();
        EXPECT_EQ(slot_run(), held);
        EXPECT_EQ(held->kind, RunKind::worker);
        auto again = na::try_introduction_slot(app);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);  // busy
        EXPECT_FALSE(na::local_team_slot(app));
    }
    EXPECT_TRUE(slot_run()->finished.load());
    EXPECT_EQ(slot_run()->status_snapshot()->at("status"), "completed");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pumped.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(pumped.load(), 1);

    {
        auto settings = shared_execution_admission::acquire(shared_execution_admission::Owner::NativeSettings);
        ASSERT_TRUE(settings);
        auto busy = na::try_introduction_slot(app);
        ASSERT_TRUE(busy);
        EXPECT_FALSE(*busy);
    }
    na::SETTINGS_BUSY.store(true);
    EXPECT_FALSE(*na::try_introduction_slot(app));
    na::SETTINGS_BUSY.store(false);
    native_child_queue::EXIT_UNCERTAIN.store(true);
    EXPECT_EQ(na::try_introduction_slot(app).error(), "Tavlinor is quitting");
}

}  // namespace
