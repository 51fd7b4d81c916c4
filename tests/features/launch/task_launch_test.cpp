// Runs started by a chat channel, the paired Telegram chat and the two
// schedule pumps.

#include "features/launch/api/task_launch.hpp"

#include "features/launch/api/workspace.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/local_runtime/api/local_model.hpp"
#include "launcher_fixture.hpp"

namespace na = native_agent;
namespace tg = native_telegram_pair_commands;
using launch_test::json;

namespace {

class TaskLaunch : public launch_test::Launcher {
protected:
    std::string model() { return providers::catalog::build_model_state(paths)->active_model_id; }

    // Unattended work needs the selected model configured: its files present
    // at their expected sizes (sparse here) and a runtime.
    void configure_standard_model() {
        namespace lm = support::local_model;
        for (auto [file, size] : {std::pair{lm::local_model_file(paths, "gemma4-e4b"), lm::kStandardModelBytes},
                                  std::pair{lm::local_model_mmproj_file(paths, "gemma4-e4b"), lm::kStandardProjectorBytes}}) {
            std::filesystem::create_directories(file.parent_path());
            test_support::write_file(file, "");
            std::filesystem::resize_file(file, size);
        }
    }

    native_chat_channels::IngressRef pair_channel(const std::string& user = "u1") {
        test_support::write_file(paths.root / "native-chat-channels-v1.json",
                                 json{{"discord",
                                       {{"token", "t"}, {"botId", "b"}, {"botName", "bot"}, {"userId", "u1"},
                                        {"conversation", "c1"}}}}
                                     .dump());
        return std::make_shared<native_chat_channels::Ingress>(
            native_chat_channels::Ingress{"discord", user, "c1", model()});
    }

    native_once_schedule::ProofRef once_proof(std::string binding) {
        auto proof = std::make_shared<native_once_schedule::Proof>();
        proof->schedule_id = "s1";
        proof->revision = 3;
        proof->run_id = base::uuid_v4();
        proof->prompt = "tidy the notes";
        proof->model_id = model();
        proof->provider_binding = std::move(binding);
        return proof;
    }
};

TEST_F(TaskLaunch, ChannelTextBoundsAndPairing) {
    const auto before = slot_run();
    auto unpaired = std::make_shared<native_chat_channels::Ingress>(native_chat_channels::Ingress{"discord", "u1", "c1", model()});
    for (const std::string& text : {std::string(" \n\t "), std::string(), std::string(32769, 'a')})
        EXPECT_EQ(na::start_channel_task(app, unpaired, text).error(), "Unsupported channel task");
    // 32768 bytes pass the text check and reach the re-verification.
    EXPECT_EQ(na::start_channel_task(app, unpaired, std::string(32768, 'a')).error(), "The channel was disconnected");

    auto other_user = pair_channel("u2");
    EXPECT_EQ(na::start_channel_task(app, other_user, "hi").error(),
              "The channel pairing or the selected model changed");
    auto other_model = std::make_shared<native_chat_channels::Ingress>(
        native_chat_channels::Ingress{"discord", "u1", "c1", "gpt-5.4"});
    EXPECT_EQ(na::start_channel_task(app, other_model, "hi").error(),
              "The channel pairing or the selected model changed");
    EXPECT_EQ(slot_run(), before);  // nothing was admitted

    auto ingress = pair_channel();
    EXPECT_EQ(ingress->label()["warning"],
              "discord-requested task from the paired account. The final answer is sent back to that conversation. "
              "Approval is only in this local app.");
    EXPECT_EQ((native_chat_channels::Ingress{"twitch", "u", "c", "m"}.label()["warning"]),
              "twitch-requested task from the paired account. The final answer is sent back to that conversation, "
              "which is public Twitch chat. Approval is only in this local app.");

    auto run = na::start_channel_task(app, ingress, "summarise the day");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(slot_run(), *run);
    EXPECT_EQ((*run)->kind, native_agent_core::RunKind::worker);
    ASSERT_TRUE(wait_finished(*run));
    auto events = events_until_done((*run)->id);
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e["runKind"], "worker") << e.dump();
    EXPECT_EQ(events.front()["origin"]["channel"], "discord");
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_EQ(events.back()["origin"]["user"], "u1");
    EXPECT_EQ((*run)->status_snapshot()->at("result"), "done here");
}

TEST_F(TaskLaunch, SlotRefusalsLeaveTheSlotAsItWas) {
    configure_standard_model();
    auto ingress = pair_channel();
    const std::string busy = "A native main task or worker is already active; finish or cancel it first";

    auto live = occupy();
    EXPECT_EQ(na::start_channel_task(app, ingress, "hi").error(), busy);
    EXPECT_EQ(slot_run(), live);

    live->finish();
    na::SETTINGS_BUSY.store(true);
    EXPECT_EQ(na::start_channel_task(app, ingress, "hi").error(), busy);
    EXPECT_EQ(na::start_verified_schedule_task(app, once_proof(*native_once_schedule_commands::binding(paths, model())))
                  .error(),
              busy);
    EXPECT_EQ(slot_run(), live);
    na::SETTINGS_BUSY.store(false);

    // A finished record left in the slot is replaced.
    auto run = na::start_channel_task(app, ingress, "hi");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(slot_run(), *run);
    ASSERT_TRUE(wait_finished(*run));
}

TEST_F(TaskLaunch, SchedulesRunUnderTheirClaimedIdAndBinding) {
    EXPECT_EQ(native_once_schedule_commands::model(paths).error(),
              "Scheduled tasks require a ready supported local/OpenAI model; no download or fallback");
    configure_standard_model();
    ASSERT_TRUE(native_once_schedule_commands::model(paths)) << native_once_schedule_commands::model(paths).error();
    const auto before = slot_run();
    auto stale = once_proof(std::string(64, 'a'));
    EXPECT_EQ(na::start_verified_schedule_task(app, stale).error(),
              "Scheduled provider credentials or configuration changed");
    EXPECT_EQ(slot_run(), before);

    auto claimed = once_proof(*native_once_schedule_commands::binding(paths, model()));
    auto lost = std::make_shared<native_once_schedule::Proof>(*claimed);
    lost->claim_check = [](const types::StoragePaths&) { return base::fail(std::string("claim lost")); };
    EXPECT_EQ(na::start_verified_schedule_task(app, lost).error(), "claim lost");

    auto run = na::start_verified_schedule_task(app, claimed);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ((*run)->id, claimed->run_id);
    ASSERT_TRUE(wait_finished(*run));
    // The run's last writes come before its "done", which follows the finished flag.
    auto events = events_until_done(claimed->run_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["origin"]["scheduleId"], "s1");
    EXPECT_EQ(events.front()["runKind"], "worker");

    auto series = std::make_shared<native_recurring_store::Proof>();
    series->series_id = "r1";
    series->occurrence_due = "2026-12-18T09:00:00+09:00";
    series->run_id = base::uuid_v4();
    series->prompt = "weekly report";
    series->model_id = model();
    series->provider_binding = std::string(64, 'b');
    EXPECT_EQ(na::start_verified_recurring_task(app, series).error(), "Recurring provider/model changed");
    series->provider_binding = *native_once_schedule_commands::binding(paths, model());
    auto recurring = na::start_verified_recurring_task(app, series);
    ASSERT_TRUE(recurring) << recurring.error();
    EXPECT_EQ((*recurring)->id, series->run_id);
    ASSERT_TRUE(wait_finished(*recurring));
    // Nothing of the run may still be writing when the test's folder goes.
    auto recurring_events = events_until_done(series->run_id);
    ASSERT_FALSE(recurring_events.empty());
    EXPECT_EQ(recurring_events.back()["type"], "done");
}

TEST_F(TaskLaunch, TelegramTaskIsVerifiedAndTiedToTheConsent) {
    const std::string token = "123:secret-token";
    tg::set_credential_source({[token]() -> Result<std::optional<std::string>> { return std::optional(token); },
                               [](std::int64_t bot, const std::string&) -> Result<tg::Identity> {
                                   return tg::Identity{"rev1", bot, 42, 42};
                               }});
    native_telegram_remote::IngressRef ingress;
    {
        auto remote = tg::remote().lock();
        ASSERT_TRUE(remote);
        ASSERT_TRUE(remote->get().enable(tg::Identity{"rev1", 7, 42, 42}, model(), tg::credential_fingerprint(token),
                                         true, false, false));
        ingress = *remote->get().ingress(7, 42, 42, true, false);
    }
    for (const std::string& text : {std::string("  "), std::string(32769, 'x')})
        EXPECT_EQ(na::start_verified_telegram_task(app, ingress, text).error(), "Unsupported native Telegram task");

    auto run = na::start_verified_telegram_task(app, ingress, "check the inbox");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ((*run)->kind, native_agent_core::RunKind::worker);
    // Withdrawing the consent cancels the attached run.
    ASSERT_TRUE(tg::disable_remote());
    EXPECT_TRUE((*run)->cancel_requested.load());
    ASSERT_TRUE(wait_finished(*run));
    // The run's last writes come before its "done", which follows the finished flag.
    auto events = events_until_done((*run)->id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");

    // The consent is gone: the same ingress no longer verifies, and no run starts.
    EXPECT_EQ(na::start_verified_telegram_task(app, ingress, "again").error(), "Telegram consent was revoked");
    tg::set_credential_source({});
}

TEST_F(TaskLaunch, TelegramVerificationRefusals) {
    tg::set_credential_source({});
    native_telegram_remote::VerifiedTelegramIngress ingress;
    ingress.active = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(tg::verify_telegram_ingress(paths, ingress).error(), "Native Telegram credential missing");
    tg::set_credential_source({[]() -> Result<std::optional<std::string>> { return base::fail(std::string("x")); }, {}});
    EXPECT_EQ(tg::verify_telegram_ingress(paths, ingress).error(), "Native Telegram credential unavailable");
    tg::set_credential_source({[]() -> Result<std::optional<std::string>> { return std::optional<std::string>("t"); },
                               [](std::int64_t, const std::string&) -> Result<tg::Identity> { return tg::Identity{"r"}; }});
    // No consent is held: the binding check fails (and would withdraw one).
    EXPECT_EQ(tg::verify_telegram_ingress(paths, ingress).error(),
              "Native Telegram binding, credential or selected model changed");
    tg::set_credential_source({});
}

}  // namespace
