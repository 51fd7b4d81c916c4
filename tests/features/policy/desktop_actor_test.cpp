#include <gtest/gtest.h>

#include <thread>

#include "features/policy/api/main_actor.hpp"
#include "features/policy/policy_fixture.hpp"

using namespace native_global_policy;
using desktop_sequence::Kind;
using desktop_sequence::Owner;
using policy_test::error_of;

namespace {

NativeMainActor actor(std::string run = "run-1") { return NativeMainActor::after_verified_main_window(run).value(); }

}  // namespace

TEST(DesktopLedger, WithoutSequenceEachKindOnce) {
    auto a = std::move(actor()).with_desktop_opt_in().value();
    a = std::move(a).with_desktop_scroll_opt_in().value();
    auto& press = *a.desktop_permit();
    {
        auto attempt = press.reserve("run-1").value();
        ASSERT_TRUE(press.consume_reserved("run-1", attempt).has_value());
        EXPECT_EQ(error_of(attempt.consume("run-1", Kind::press)), "Stale, closed or consumed desktop attempt");
    }
    EXPECT_EQ(error_of(press.reserve("run-1")), "Desktop scope closed or exhausted");
    EXPECT_TRUE(a.scroll_permit()->consume("run-1").has_value());
    EXPECT_EQ(error_of(a.scroll_permit()->consume("run-1")), "Desktop scope closed or exhausted");
    EXPECT_EQ(a.desktop_action_limit(), 1);
    EXPECT_FALSE(a.desktop_sequence_opted_in());
}

TEST(DesktopLedger, SequenceBudgetsAndSlot) {
    auto a = std::move(actor()).with_desktop_opt_in().value();
    a = std::move(a).with_desktop_scroll_opt_in().value();
    auto old_ledger = a.ledger();
    a = std::move(a).with_desktop_sequence_limit(2).value();
    EXPECT_TRUE(old_ledger->closed());
    EXPECT_EQ(a.desktop_action_limit(), 2);
    EXPECT_TRUE(a.desktop_sequence_opted_in());
    auto& press = *a.desktop_permit();
    EXPECT_EQ(press.ledger(), a.ledger());  // the permit moved onto the new ledger
    EXPECT_EQ(error_of(press.consume("run-1")), "Sequence requires its exact private reservation");

    {
        auto first = press.reserve("run-1").value();
        EXPECT_EQ(error_of(a.scroll_permit()->reserve("run-1")), "Run ended or desktop preparation already pending");
        ASSERT_TRUE(press.consume_reserved("run-1", first).has_value());
    }
    {  // released without consumption: costs nothing
        auto unused = a.scroll_permit()->reserve("run-1").value();
    }
    EXPECT_EQ(a.ledger()->used_total(), 1);
    {
        auto second = a.scroll_permit()->reserve("run-1").value();
        ASSERT_TRUE(a.scroll_permit()->consume_reserved("run-1", second).has_value());
    }
    EXPECT_EQ(error_of(press.reserve("run-1")), "Desktop scope closed or exhausted");
    EXPECT_EQ(error_of(a.ledger()->reserve("run-1", Kind::press)), "Explicit desktop action limit reached");
    EXPECT_EQ(error_of(a.ledger()->reserve("run-2", Kind::press)), "Exact original Main required");
}

TEST(DesktopLedger, SavedPlans) {
    auto owner = Owner::with_limit("r", 3).value();
    auto& ledger = *owner.ledger();
    for (auto [kind, n] : {std::pair{Kind::semantic, 0}, {Kind::semantic, 4}, {Kind::press, 1}})
        EXPECT_EQ(error_of(ledger.reserve_plan("r", kind, static_cast<std::uint8_t>(n))),
                  "Exact sequence Main and whole bounded semantic plan required");
    auto plain = Owner::create("r", false).value();
    EXPECT_EQ(error_of(plain.ledger()->reserve_plan("r", Kind::semantic, 1)),
              "Exact sequence Main and whole bounded semantic plan required");
    {
        auto step = ledger.reserve("r", Kind::semantic).value();
        ASSERT_TRUE(step.consume("r", Kind::semantic).has_value());
    }
    EXPECT_EQ(error_of(ledger.reserve_plan("r", Kind::semantic, 3)),
              "Insufficient shared desktop budget for entire saved plan; no effects started");
    auto plan = ledger.reserve_plan("r", Kind::semantic, 2).value();
    EXPECT_TRUE(plan.next("r").has_value());
    EXPECT_TRUE(plan.next("r").has_value());
    EXPECT_EQ(error_of(plan.next("r")), "Saved plan reservation is stale, closed or exhausted");

    owner.close();
    EXPECT_EQ(error_of(ledger.verify_owner("r")), "Desktop run ended");
    EXPECT_EQ(error_of(ledger.verify("r", Kind::click)), "Desktop scope closed or exhausted");
    EXPECT_EQ(error_of(Owner::create("", false)), "Invalid run owner");
}

TEST(DesktopLedger, PermitsAndCapture) {
    auto a = std::move(actor()).with_desktop_opt_in().value();
    auto b = std::move(actor("run-2")).with_desktop_opt_in().value();
    auto foreign = b.desktop_permit()->reserve("run-2").value();
    EXPECT_EQ(error_of(a.desktop_permit()->consume_reserved("run-1", foreign)), "Different actor reservation rejected");

    a = std::move(a).with_desktop_text_opt_in().value();
    EXPECT_EQ(error_of(a.text_permit()->verify_mode("run-1", TextMode::insertion)),
              "This text mode has no separate consent in the current main run");
    EXPECT_TRUE(a.text_permit()->verify_mode("run-1", TextMode::replace).has_value());
    EXPECT_EQ(error_of(a.text_permit()->verify_insertion_owner("run-1")),
              "Saved input requires explicit insertion consent for this exact Main");
    a = std::move(a).with_desktop_text_insertion_opt_in().value();
    EXPECT_TRUE(a.text_permit()->verify_insertion_owner("run-1").has_value());

    for (int round = 0; round < 20; ++round) {
        NativeCapturePermit capture("run-1");
        std::atomic<int> ok{0}, retry{0};
        std::thread t1([&] { capture.consume("run-1") ? ++ok : ++retry; });
        std::thread t2([&] { capture.consume("run-1") ? ++ok : ++retry; });
        t1.join();
        t2.join();
        EXPECT_EQ(ok.load(), 1);
        EXPECT_EQ(error_of(capture.consume("run-1")), "Desktop consent is for one primary-display capture in this exact new main run only");
    }
}

TEST(MainActor, BuilderLimits) {
    EXPECT_EQ(error_of(NativeMainActor::after_verified_main_window("")), "Invalid native main actor run");
    EXPECT_EQ(error_of(NativeMainActor::after_verified_main_window(std::string(129, 'r'))), "Invalid native main actor run");
    EXPECT_TRUE(NativeMainActor::after_verified_main_window(std::string(128, 'r')).has_value());

    EXPECT_TRUE(std::move(actor()).with_expected_model(std::string(256, 'm')).has_value());
    for (std::string bad : {std::string(257, 'm'), std::string("gpt\t4"), std::string("gpt\xC2\x85"), std::string()})
        EXPECT_EQ(error_of(std::move(actor()).with_expected_model(bad)), "Invalid expected model ID");
    EXPECT_TRUE(std::move(actor()).with_expected_model(std::string("m\xC2\xA0x")).has_value());

    EXPECT_EQ(error_of(std::move(actor()).with_desktop_sequence_limit(0)), "Desktop action limit must be1..8");
    EXPECT_EQ(error_of(std::move(actor()).with_desktop_sequence_limit(9)), "Desktop action limit must be1..8");
    auto seq = std::move(actor()).with_desktop_sequence_limit(3).value();
    EXPECT_EQ(error_of(std::move(seq).with_desktop_sequence_limit(3)),
              "Desktop sequence consent cannot reset an existing run or attempt");
    EXPECT_EQ(error_of(std::move(actor()).with_policy_upgrade_ingress(DirectPolicyIngress{"run-9"})),
              "Direct policy ingress belongs to another run");

    EXPECT_FALSE(DirectPolicyIngress::capture("", false, false, false, false));
    for (int flag = 0; flag < 4; ++flag)
        EXPECT_FALSE(DirectPolicyIngress::capture("r", flag == 0, flag == 1, flag == 2, flag == 3));
    EXPECT_EQ(DirectPolicyIngress::capture("r", false, false, false, false)->run_id, "r");
}

TEST(MainActor, OneShotClaims) {
    NativeMainActor::Consents consents;
    consents.window_focus = consents.clipboard_write = consents.selected_text_copy = true;
    auto without_proof = std::move(actor()).with_consents(consents).value();
    EXPECT_EQ(error_of(without_proof.verify_created_reveal("run-1")), "Direct Main proof required");
    EXPECT_EQ(error_of(without_proof.verify_window_focus("run-1")), "Direct Main proof missing");
    EXPECT_EQ(error_of(without_proof.verify_clipboard_write("run-1")), "Clipboard write requires fresh direct Main opt-in");

    auto a = std::move(without_proof).with_policy_upgrade_ingress(DirectPolicyIngress{"run-1"}).value();
    EXPECT_EQ(error_of(a.claim_window_focus("run-2")), "Fresh explicit Direct Main window focus opt-in required");
    EXPECT_TRUE(a.claim_window_focus("run-1").has_value());
    EXPECT_EQ(error_of(a.claim_window_focus("run-1")), "One window focus attempt per run; no retry");
    EXPECT_TRUE(a.claim_clipboard_write("run-1").has_value());
    EXPECT_EQ(error_of(a.claim_selected_text_copy("run-1")), "One shared clipboard effect attempt per run; no retry");
    EXPECT_EQ(error_of(a.verify_existing_reveal("run-2")), "Existing-file actor belongs to another run");
    EXPECT_TRUE(a.verify_existing_reveal("run-1").has_value());

    auto no_opt_in = std::move(actor()).with_policy_upgrade_ingress(DirectPolicyIngress{"run-1"}).value();
    EXPECT_EQ(error_of(no_opt_in.claim_selected_text_copy("run-1")),
              "Selected text copy requires separate fresh Direct Main opt-in");
}
