#include <gtest/gtest.h>

#include <memory>

#include "core/quit/shutdown.hpp"
#include "core/tools/execution_admission.hpp"

namespace sea = shared_execution_admission;

namespace {

sea::CancelFlag flag() { return std::make_shared<std::atomic<bool>>(true); }

std::string held_by(std::string_view owner) {
    return "Another execution owns the application (" + std::string(owner) +
           "); wait for completion or inspect an abandoned execution";
}

TEST(ExecutionGate, OneOwnerAtATimeWithoutAQueue) {
    auto gate = std::make_shared<sea::Gate>();
    EXPECT_EQ(gate->snapshot()->owner, "idle");
    auto cancel = flag();
    auto run = gate->acquire(sea::Owner::NativeRun, cancel);
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(cancel->load()) << "admission lowers the owner's flag";
    EXPECT_TRUE(run->verify_native_run());
    EXPECT_EQ(gate->acquire(sea::Owner::NativeSettings, nullptr).error(), held_by("NativeRun"));
    EXPECT_EQ(gate->snapshot()->owner, "native_run");

    // The quit hook raises the owner's flag, keeps the lease, answers not idle.
    EXPECT_EQ(gate->request_quit_cancel().value(), false);
    EXPECT_TRUE(cancel->load());
    EXPECT_EQ(gate->snapshot()->owner, "native_run");
    EXPECT_TRUE(run->verify_native_run());

    { auto released = std::move(*run); }
    EXPECT_EQ(gate->request_quit_cancel().value(), true);
    auto settings = gate->acquire(sea::Owner::NativeSettings, nullptr);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->verify_native_run().error(), "Current native-run lease lost");
    EXPECT_EQ(gate->snapshot()->owner, "native_settings_or_direct");
}

TEST(ExecutionGate, MovedFromLeaseNeitherVerifiesNorReleases) {
    auto gate = std::make_shared<sea::Gate>();
    auto a = gate->acquire(sea::Owner::NativeRun, nullptr).value();
    sea::Lease b = std::move(a);
    EXPECT_EQ(a.verify_native_run().error(), "Current native-run lease lost");
    { sea::Lease drop = std::move(a); }
    EXPECT_EQ(gate->snapshot()->owner, "native_run");
    EXPECT_TRUE(b.verify_native_run());
}

TEST(ExecutionGate, LegacyOwnerLeavesTheGateAbandonedForGood) {
    auto gate = std::make_shared<sea::Gate>();
    auto cancel = flag();
    {
        auto chat = gate->acquire(sea::Owner::LegacyChat, cancel);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->verify_native_run().error(), "Current native-run lease lost");
    }
    EXPECT_TRUE(cancel->load()) << "dropping a legacy lease raises its flag";
    EXPECT_EQ(gate->acquire(sea::Owner::NativeRun, nullptr).error(), "Prior execution ended without confirmed cleanup. New execution is blocked until the application is restarted; inspect effects first. Restart does not undo or prove termination of external work.");
    auto snap = gate->snapshot().value();
    EXPECT_EQ(snap.owner, "legacy_chat");
    EXPECT_TRUE(snap.uncertain);
    EXPECT_EQ(gate->request_quit_cancel().value(), false);
}

TEST(ExecutionGate, LanesAreIndependentGates) {
    auto main = sea::acquire(sea::Owner::NativeRun);
    ASSERT_TRUE(main) << main.error();
    auto lane = sea::acquire_lane("local-chat-slot-1");
    ASSERT_TRUE(lane) << lane.error();
    EXPECT_EQ(sea::acquire_lane("local-chat-slot-1").error(), held_by("NativeRun"));
    EXPECT_TRUE(sea::acquire_lane("local-chat-slot-2"));
    EXPECT_EQ(sea::request_quit_cancel().value(), false) << "the application gate is held";
}

TEST(ExecutionGate, QuitBlocksEveryGateAndLane) {
    auto gate = std::make_shared<sea::Gate>();
    native_child_queue::EXIT_UNCERTAIN.store(true);
    EXPECT_EQ(gate->acquire(sea::Owner::NativeRun, nullptr).error(), "Application shutdown blocks new execution");
    EXPECT_EQ(sea::acquire_lane("local-chat-slot-9").error(), "Application shutdown blocks new execution");
    native_child_queue::EXIT_UNCERTAIN.store(false);
    ASSERT_TRUE(native_shutdown::CONTROL.begin());
    EXPECT_EQ(sea::acquire(sea::Owner::NativeSettings).error(), "Application shutdown blocks new execution");
    ASSERT_TRUE(native_shutdown::CONTROL.resume());
}

TEST(ExecutionGate, PoisonedGateAnswersItsTexts) {
    auto gate = std::make_shared<sea::Gate>();
    auto lease = gate->acquire(sea::Owner::NativeRun, nullptr);
    ASSERT_TRUE(lease);
    gate->poison_for_test();
    EXPECT_EQ(gate->acquire(sea::Owner::NativeRun, nullptr).error(), "Shared execution admission unavailable");
    EXPECT_EQ(lease->verify_native_run().error(), "Shared lease unavailable");
    EXPECT_EQ(gate->request_quit_cancel().error(), "Shared execution cleanup unavailable");
    EXPECT_EQ(gate->snapshot().error(), "Shared admission status unavailable");
}

}  // namespace
