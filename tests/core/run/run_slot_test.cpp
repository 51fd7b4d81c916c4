// The run slots, the settings admission, the run lookups, the decide, cancel
// and status commands through the dispatch, and the run's quit hook.

#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "features/history/api/history_memory.hpp"
#include "support/harness.hpp"
#include "support/wait.hpp"
#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "features/calendars/api/calendar_review.hpp"
#include "features/capture/api/capture_review.hpp"
#include "features/images/api/image_edit_review.hpp"
#include "features/policy/api/task_recovery.hpp"
#include "core/quit/shutdown.hpp"

namespace {

using namespace std::chrono_literals;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;
using nlohmann::json;

struct NativeAgent : ::testing::Test {
    std::filesystem::path home;

    void SetUp() override {
        home = std::filesystem::temp_directory_path() / ("tav-launch-" + base::uuid_v4());
        std::filesystem::create_directories(home);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        ipc::register_all_commands();
        clear_slots();
    }
    void TearDown() override {
        clear_slots();
        std::filesystem::remove_all(home);
    }
    static void clear_slots() {
        native_agent::ACTIVE.lock()->get().reset();
        native_agent::AUXILIARY_CHATS.lock()->get().clear();
        native_agent::SETTINGS_BUSY.store(false);
    }
    static std::shared_ptr<NativeRun> claim(RunKind kind) {
        auto run = std::make_shared<NativeRun>(base::uuid_v4(), kind);
        auto guard = native_agent::ACTIVE.lock();
        EXPECT_TRUE(native_agent_core::claim_native_run_slot(guard->get(), run, false));
        return run;
    }
    static std::string post(NativeRun& run, const std::string& tool, json args) {
        auto guard = run.pending.lock();
        const std::string id = base::uuid_v4();
        guard->get() = native_agent_core::Pending{
            id, base::mono_now() + 60s, json{{"actionId", id}, {"tool", tool}, {"args", args}, {"expiresAt", "x"}},
            native_agent_core::Decision::none};
        return id;
    }
};

TEST_F(NativeAgent, SettingsAdmission) {
    {
        auto first = native_agent::begin_settings();
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(native_agent::SETTINGS_BUSY.load());
        EXPECT_EQ(native_agent::begin_settings().error(), "Finish the active native operation before changing settings");
    }
    EXPECT_FALSE(native_agent::SETTINGS_BUSY.load());
    ASSERT_TRUE(native_agent::begin_settings());

    // A live run refuses, and the refusal has still withdrawn the history consent.
    auto run = claim(RunKind::main);
    auto pinned = std::make_shared<NativeRun>("pinned", RunKind::main);
    ASSERT_TRUE(native_history_memory::grant({pinned}));
    EXPECT_EQ(native_agent::begin_settings().error(), "Finish the active native operation before changing settings");
    EXPECT_FALSE(native_history_memory::granted());
    EXPECT_TRUE(pinned->cancel_requested.load());

    run->finish();
    EXPECT_FALSE(native_agent::auxiliary_busy());
    ASSERT_TRUE(native_agent::begin_settings());

    // A live auxiliary chat refuses as well.
    native_agent::AUXILIARY_CHATS.lock()->get().push_back(std::make_shared<NativeRun>("aux", RunKind::main));
    EXPECT_TRUE(native_agent::auxiliary_busy());
    EXPECT_FALSE(native_agent::begin_settings());
}

TEST_F(NativeAgent, SettingsGuardHoldsTheExecutionGate) {
    auto guard = native_agent::begin_settings();
    ASSERT_TRUE(guard);
    auto snapshot = shared_execution_admission::snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->owner, "native_settings_or_direct");
}

TEST_F(NativeAgent, Lookups) {
    auto run = claim(RunKind::main);
    EXPECT_EQ(*native_agent::lookup_kind(run->id, RunKind::main), run);
    EXPECT_EQ(native_agent::lookup_kind(run->id, RunKind::worker).error(), "Native run ID does not match the active run");
    EXPECT_EQ(native_agent::lookup_kind("other", RunKind::main).error(), "Native run ID does not match the active run");
    EXPECT_FALSE(native_agent::lookup_auxiliary(run->id));
    run->finish();
    EXPECT_FALSE(native_agent::lookup_kind(run->id, RunKind::main));
}

TEST_F(NativeAgent, QuitHook) {
    EXPECT_EQ(*native_agent::request_quit_cancel(), true);
    auto run = claim(RunKind::worker);
    // The quit pass reaches the run through its hook.
    EXPECT_FALSE(native_shutdown::cancel_and_clean());
    EXPECT_TRUE(run->cancel_requested.load());
    EXPECT_EQ(*native_agent::request_quit_cancel(), false);
    run->finish();
    EXPECT_EQ(*native_agent::request_quit_cancel(), true);
    {
        auto guard = native_agent::begin_settings();
        EXPECT_EQ(*native_agent::request_quit_cancel(), false);
    }
    {
        auto held = native_agent::ACTIVE.lock();
        auto busy = std::async(std::launch::async, [] { return native_agent::request_quit_cancel(); }).get();
        EXPECT_EQ(busy.error(), "Native registry busy during quit");
    }
}

TEST_F(NativeAgent, ApproveCommands) {
    ipc::testing::Harness h;
    auto run = claim(RunKind::main);
    auto approve = [&](const char* cmd, const std::string& run_id, const std::string& action, const char* decision) {
        return h.invoke(cmd, {{"request", {{"runId", run_id}, {"actionId", action}, {"decision", decision}}}});
    };
    auto a = approve("native_agent_approve", "nope", "x", "Allow_once");
    EXPECT_EQ(a.value, "Only allow_once or deny are supported");

    const auto id = post(*run, "window_focus_local", json{{"phase", "read"}, {"nonce", "n"}});
    EXPECT_EQ(approve("native_agent_approve", run->id, id, "allow_once").value,
              "Visual click requires an exact user-selected point approval");
    EXPECT_EQ(approve("native_worker_approve", run->id, id, "deny").value, "Native run ID does not match the active run");
    auto denied = approve("native_agent_approve", run->id, id, "deny");
    EXPECT_TRUE(denied.ok);
    EXPECT_EQ(denied.value, true);
    EXPECT_EQ(approve("native_agent_approve", run->id, id, "deny").value, "Native approval has already been consumed");

    // An auxiliary chat is decided by the main command only.
    auto aux = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    native_agent::AUXILIARY_CHATS.lock()->get().push_back(aux);
    const auto aux_id = post(*aux, "write", json::object());
    EXPECT_EQ(approve("native_worker_approve", aux->id, aux_id, "allow_once").value,
              "Native run ID does not match the active run");
    EXPECT_EQ(approve("native_agent_approve", aux->id, aux_id, "allow_once").value, true);

    // A page that is not the main window's own never reaches the run.
    auto other = h.invoke("native_agent_approve",
                          {{"request", {{"runId", run->id}, {"actionId", id}, {"decision", "deny"}}}}, "pet",
                          "tavlinor-app://localhost/pet");
    EXPECT_EQ(other.value, "Native agent requires the main application page");
    auto unknown_key = h.invoke("native_agent_approve",
                                {{"request", {{"runID", run->id}, {"actionId", id}, {"decision", "deny"}}}});
    EXPECT_FALSE(unknown_key.ok);
}

TEST_F(NativeAgent, DedicatedCommands) {
    ipc::testing::Harness h;
    auto run = claim(RunKind::main);
    auto id = post(*run, "window_focus_local",
                   json{{"phase", "choose"}, {"nonce", "n"}, {"payload", {{"windows", std::vector<int>(16, 0)}}}});
    auto focus = [&](json index) {
        return h.invoke("native_agent_window_focus_decide",
                        {{"request", {{"runId", run->id}, {"actionId", id}, {"phase", "choose"}, {"nonce", "n"},
                                      {"index", index}, {"confirmed", true}}}});
    };
    EXPECT_EQ(focus(16).value, "Unknown local window index");
    EXPECT_EQ(focus(nullptr).value, "Exact index required");
    EXPECT_EQ(focus(15).value, true);

    id = post(*run, "task_file_scope_local", json{{"nonce", "n"}});
    auto scope = h.invoke("native_agent_task_scope_effect",
                          {{"request", {{"runId", run->id}, {"actionId", id}, {"nonce", "n"},
                                        {"futureChangesAndTransmissionConfirmed", false}}}});
    EXPECT_EQ(scope.value, "Exact fresh task file scope and transmission approval required");
    EXPECT_EQ(h.invoke("native_agent_approve", {{"request", {{"runId", run->id}, {"actionId", id}, {"decision", "deny"}}}})
                  .value,
              true);

    id = post(*run, "desktop_double_click_local",
              json{{"action", "double"},
                   {"identity", {{"geometry", {{"width", 500}, {"height", 500}, {"windowLeft", 0}, {"windowTop", 0},
                                               {"windowRight", 400}, {"windowBottom", 400}}}}}});
    auto click = [&](json button) {
        json request{{"runId", run->id}, {"actionId", id}, {"x", 10}, {"y", 10}};
        if (!button.is_null()) request["button"] = button;
        return h.invoke("native_agent_click_point", {{"request", request}});
    };
    EXPECT_EQ(click(nullptr).value, "Exact reviewed mouse button required");
    EXPECT_EQ(click("double").value, true);

    // The skill command looks the run up by id alone; the decide refuses a worker.
    run->finish();
    auto worker = claim(RunKind::worker);
    auto skill = h.invoke("native_agent_skill_local",
                          {{"request", {{"runId", worker->id}, {"actionId", "a"}, {"stepIndex", 1}, {"phase", "effect"},
                                        {"choice", nullptr}, {"effectConfirmed", true}}}});
    EXPECT_EQ(skill.value, "Native run belongs to a different task surface");
    auto wrong = h.invoke("native_agent_skill_local",
                          {{"request", {{"runId", "x"}, {"actionId", "a"}, {"stepIndex", 1}, {"phase", "effect"},
                                        {"choice", nullptr}, {"effectConfirmed", true}}}});
    EXPECT_EQ(wrong.value, "Exact live Main run required");
}

TEST_F(NativeAgent, CancelAndStatusCommands) {
    ipc::testing::Harness h;
    auto status = h.invoke("native_worker_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value, (json{{"runId", nullptr}, {"runKind", nullptr}, {"activeRunKind", nullptr}, {"busy", false},
                                  {"status", "idle"}, {"pendingApproval", nullptr}, {"result", nullptr},
                                  {"error", nullptr}}));
    auto provider = h.invoke("native_agent_provider_status");
    ASSERT_TRUE(provider.ok) << provider.value.dump();
    for (const char* key : {"activeRunId", "activeRunKind", "pendingApproval", "privateTaskRecovery",
                            "privateSkillRecovery"})
        EXPECT_EQ(provider.value[key], nullptr) << key;
    EXPECT_EQ(provider.value["textChatCapacity"], 1);
    EXPECT_EQ(provider.value["standardBackendChoice"], false);
    EXPECT_EQ(provider.value["nativeBusy"], false);
    EXPECT_TRUE(provider.value.contains("activeModelId"));

    auto run = claim(RunKind::main);
    post(*run, "image_edit_transmit", json::object());
    add_task_recovery_note(*run, "backup at /x");
    status = h.invoke("native_worker_status");
    EXPECT_EQ(status.value["status"], "idle");
    EXPECT_EQ(status.value["busy"], true);
    EXPECT_EQ(status.value["activeRunKind"], "main");
    provider = h.invoke("native_agent_provider_status");
    EXPECT_EQ(provider.value["activeRunId"], run->id);
    EXPECT_EQ(provider.value["pendingApproval"]["action"]["tool"], "image_edit_transmit");
    EXPECT_EQ(provider.value["privateTaskRecovery"], (json{{"runId", run->id}, {"details", {"backup at /x"}}}));
    EXPECT_EQ(provider.value["nativeBusy"], true);

    auto cancel = [&](const char* cmd, const std::string& id) {
        return h.invoke(cmd, {{"request", {{"runId", id}}}});
    };
    EXPECT_EQ(cancel("native_worker_cancel", run->id).value, "Native run ID does not match the active run");
    EXPECT_FALSE(run->cancel_requested.load());
    EXPECT_EQ(cancel("native_agent_cancel", run->id).value, true);
    EXPECT_EQ(cancel("native_agent_cancel", run->id).value, true);
    provider = h.invoke("native_agent_provider_status");
    EXPECT_EQ(provider.value["pendingApproval"], nullptr);
    EXPECT_EQ(provider.value["nativeBusy"], true);
    run->finish_with_outcome(std::nullopt, std::nullopt);
    EXPECT_EQ(cancel("native_agent_cancel", run->id).value, "Native run ID does not match the active run");
    provider = h.invoke("native_agent_provider_status");
    EXPECT_EQ(provider.value["activeRunId"], nullptr);
    EXPECT_EQ(provider.value["privateTaskRecovery"]["runId"], run->id);

    auto worker = claim(RunKind::worker);
    EXPECT_EQ(cancel("native_agent_cancel", worker->id).value, "Native run ID does not match the active run");
    status = h.invoke("native_worker_status");
    EXPECT_EQ(status.value["runId"], worker->id);
    EXPECT_EQ(status.value["status"], "running");
    EXPECT_EQ(cancel("native_worker_cancel", worker->id).value, true);
    EXPECT_EQ(h.invoke("native_worker_status").value["status"], "cancelling");
}

// A review blocks its own thread on the blocking pool; decide, status and
// cancel arrive on other threads and are answered while it waits.
TEST_F(NativeAgent, CommandsNeverQueueBehindABlockedReview) {
    ipc::testing::Harness h;
    auto run = claim(RunKind::main);
    auto review = base::spawn_blocking_result(
        [run] { return review_capture_pdf(*run, json{{"pages", 1}}, base::mono_now() + 60s); });
    auto pending_id = [run] {
        auto g = run->pending.lock();
        return g && g->get() ? g->get()->action_id : std::string();
    };
    std::string id;
    ASSERT_TRUE(test_support::wait_until([&] { return !(id = pending_id()).empty(); }))
        << "the review did not post within 10 s";
    // A second review on another pool thread is refused at once, not queued.
    auto second = base::spawn_blocking_result(
        [run] { return review_image_edit(*run, json::object(), base::mono_now() + 60s); });
    EXPECT_EQ(second.recv()->error(), "Another approval is pending");

    auto status = std::async(std::launch::async, [&] { return h.invoke("native_worker_status"); });
    EXPECT_EQ(status.get().value["activeRunKind"], "main");
    auto decided = std::async(std::launch::async, [&] {
        return h.invoke("native_agent_approve",
                        {{"request", {{"runId", run->id}, {"actionId", id}, {"decision", "allow_once"}}}});
    });
    EXPECT_EQ(decided.get().value, true);
    EXPECT_EQ(review.recv()->value(), true);

    auto next = base::spawn_blocking_result(
        [run] { return review_calendar_delete(*run, json::object(), base::mono_now() + 60s); });
    ASSERT_TRUE(test_support::wait_until([&] { return !pending_id().empty(); }))
        << "the review did not post within 10 s";
    auto cancelled = std::async(std::launch::async, [&] {
        return h.invoke("native_agent_cancel", {{"request", {{"runId", run->id}}}});
    });
    EXPECT_EQ(cancelled.get().value, true);
    EXPECT_EQ(next.recv()->error(), "Native run cancelled");
}

TEST(NativeAgentHeadless, CommandsAnswerThroughTheHeadlessApplication) {
    auto home = std::filesystem::temp_directory_path() / ("tav-launch-headless-" + base::uuid_v4());
    std::filesystem::create_directories(home);
    {
        ipc::testing::HeadlessProcess p(std::filesystem::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home);
        auto invoke = [&](int id, const char* cmd, json payload) {
            p.send(json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"payload", payload}});
            auto reply = p.read_reply(id);
            EXPECT_TRUE(reply.has_value()) << cmd;
            return reply ? *reply : json();
        };
        auto status = invoke(1, "native_worker_status", json::object());
        EXPECT_EQ(status["ok"], true) << status.dump();
        EXPECT_EQ(status["value"]["status"], "idle");
        auto provider = invoke(2, "native_agent_provider_status", json::object());
        EXPECT_EQ(provider["ok"], true) << provider.dump();
        EXPECT_EQ(provider["value"]["nativeBusy"], false);
        auto approve = invoke(3, "native_agent_approve",
                              {{"request", {{"runId", "r"}, {"actionId", "a"}, {"decision", "allow"}}}});
        EXPECT_EQ(approve["error"], "Only allow_once or deny are supported");
        approve = invoke(4, "native_worker_approve",
                         {{"request", {{"runId", "r"}, {"actionId", "a"}, {"decision", "deny"}}}});
        EXPECT_EQ(approve["error"], "Native run ID does not match the active run");
        auto cancel = invoke(5, "native_agent_cancel", {{"request", {{"runId", "r"}}}});
        EXPECT_EQ(cancel["error"], "Native run ID does not match the active run");
        auto click = invoke(6, "native_agent_click_point",
                            {{"request", {{"runId", "r"}, {"actionId", "a"}, {"x", 1}, {"y", 2}}}});
        EXPECT_EQ(click["error"], "Native run ID does not match the active run");
        p.close_input();
        EXPECT_EQ(p.wait(), 0);
    }
    std::filesystem::remove_all(home);
}

}  // namespace
