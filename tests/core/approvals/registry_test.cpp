#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/approvals/browser_ui_approval.hpp"
#include "core/approvals/fake_time.hpp"
#include "core/quit/shutdown.hpp"

namespace nb = native_browser_ui_approval;
using namespace std::chrono_literals;

namespace {

struct Item {
    std::string text;
    std::string summary() const { return "summary of " + text; }
};

Result<Item> ok_item(std::string text = "x") { return Item{std::move(text)}; }

struct RegistryTest : ::testing::Test {
    approvals_test::FakeTime time;
    nb::detail::Core core{nb::SlotId::activation};
    nb::Registry<Item> slot{core};

    ~RegistryTest() override { native_child_queue::EXIT_UNCERTAIN.store(false); }

    std::string prepare(std::string text = "x") {
        auto nonce = slot.prepare_admitted([&] { return ok_item(text); });
        EXPECT_TRUE(nonce.has_value()) << nonce.error();
        return nonce.value_or("");
    }
    // Breaks the slot's lock as a holder that throws would.
    void poison(const std::string& nonce) {
        EXPECT_THROW((void)slot.inspect(nonce, [](const Item&) -> int { throw std::runtime_error("boom"); }),
                     std::runtime_error);
    }
};

TEST_F(RegistryTest, FullCycleMovesThroughPendingRunningAndEmpty) {
    const std::string nonce = prepare("a");
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << nonce;
    EXPECT_EQ(slot.inspect(nonce).value(), "summary of a");
    EXPECT_EQ(slot.inspect(nonce).value(), "summary of a") << "inspection consumes nothing";

    auto claimed = slot.claim_admitted(nonce);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->value.text, "a");
    EXPECT_FALSE(claimed->cancel->load());
    EXPECT_EQ(slot.inspect(nonce).error(), "Browser approval expired or changed; prepare again");

    // Second claim while running is busy; cancel raises the flag twice over.
    EXPECT_EQ(slot.claim_admitted(nonce).error(), "Browser lifecycle operation is busy");
    EXPECT_EQ(slot.prepare_admitted([] { return ok_item(); }).error(), "Another browser lifecycle operation is in progress");
    EXPECT_EQ(slot.cancel(nonce).value(), "cancellation_requested");
    EXPECT_EQ(slot.cancel(nonce).value(), "cancellation_requested");
    EXPECT_TRUE(claimed->cancel->load());

    slot.finish("other");  // another nonce leaves the slot busy
    EXPECT_EQ(slot.claim_admitted(nonce).error(), "Browser lifecycle operation is busy");
    {
        nb::Done done{slot, nonce};
    }
    EXPECT_EQ(slot.claim_admitted(nonce).error(), "Browser approval does not match; prepare again");
    EXPECT_EQ(slot.cancel(nonce).error(), "Browser approval is no longer pending or running");
    slot.finish(nonce);  // a second finish is a no-op
    EXPECT_TRUE(claimed->cancel->load()) << "the action's reference outlives the running mark";
}

TEST_F(RegistryTest, ExpiryIsStrictAtTheInstant) {
    // One nanosecond before the expiry the item is live, at it expired.
    const std::string live = prepare();
    time.advance(60s - 1ns);
    EXPECT_TRUE(slot.inspect(live));
    EXPECT_TRUE(slot.claim_admitted(live));
    slot.finish(live);

    const std::string late = prepare();
    time.advance(60s);
    EXPECT_EQ(slot.inspect(late).error(), "Browser approval expired or changed; prepare again");
    EXPECT_EQ(slot.claim_admitted(late).error(), "Browser approval expired; prepare again");
    EXPECT_EQ(slot.claim_admitted(late).error(), "Browser approval does not match; prepare again") << "the expired item is gone after the claim";

    // An expired item stays stored until something removes it: cancel still finds it.
    const std::string stale = prepare();
    time.advance(10min);
    EXPECT_EQ(slot.cancel(stale).value(), "pending_cancelled");
}

TEST_F(RegistryTest, LifetimeBounds) {
    struct Case {
        nb::Lifetime lifetime;
        bool accepted;
    };
    const Case cases[] = {{0ns, false}, {-1s, false}, {1ns, true}, {1800s, true}, {1800s + 1ns, false}};
    for (const auto& c : cases) {
        bool called = false;
        auto r = slot.prepare_admitted_with_ttl(c.lifetime, [&] {
            called = true;
            return ok_item();
        });
        EXPECT_EQ(r.has_value(), c.accepted) << c.lifetime.count();
        EXPECT_EQ(called, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.error(), "Artifact review lifetime must be at most30minutes");
        }
    }
    // 1800 s counts from the store: live one nanosecond before, expired at it.
    auto nonce = slot.prepare_admitted_with_ttl(1800s, [] { return ok_item(); }).value();
    time.advance(1800s - 1ns);
    EXPECT_TRUE(slot.inspect(nonce));
    time.advance(1ns);
    EXPECT_EQ(slot.claim_admitted(nonce).error(), "Browser approval expired; prepare again");
}

TEST_F(RegistryTest, LifetimeCountsFromTheStoreNotTheStart) {
    auto nonce = slot.prepare_admitted([&] {
        time.advance(2min);  // a slow preparation
        return ok_item();
    });
    time.advance(59s);
    EXPECT_TRUE(slot.claim_admitted(nonce.value()));
}

TEST_F(RegistryTest, NoncesMatchByteForByteOnly) {
    const std::string nonce = prepare();
    std::string upper = nonce;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& wrong : {upper, " " + nonce, nonce + " ", std::string(), nonce.substr(1)}) {
        EXPECT_EQ(slot.inspect(wrong).error(), "Browser approval expired or changed; prepare again") << wrong;
        EXPECT_EQ(slot.claim_admitted(wrong).error(), "Browser approval does not match; prepare again") << wrong;
        EXPECT_EQ(slot.cancel(wrong).error(), "Browser approval is no longer pending or running") << wrong;
    }
    EXPECT_TRUE(slot.claim_admitted(nonce)) << "wrong nonces leave the item in place";
}

TEST_F(RegistryTest, NewPreparationRevokesTheOlderItemEvenWhenItFails) {
    const std::string first = prepare();
    auto failed = slot.prepare_admitted([]() -> Result<Item> { return base::fail("feature refused"); });
    EXPECT_EQ(failed.error(), "feature refused");
    EXPECT_EQ(slot.claim_admitted(first).error(), "Browser approval does not match; prepare again");
    EXPECT_EQ(slot.request_quit_cancel().value(), true) << "preparing flag lowered, nothing left";

    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(seen.insert(prepare()).second);
}

TEST_F(RegistryTest, PreparationRunsWithoutTheLockAndKeepsOthersOut) {
    const std::string older = prepare("older");
    std::string inner_prepare, inner_claim, inner_cancel;
    bool inner_quit_idle = true;
    bool second_called = false;
    auto nonce = slot.prepare_admitted([&] {
        // Everything below would deadlock if the lock were held here.
        inner_prepare = slot.prepare_admitted([&] {
                                second_called = true;
                                return ok_item();
                            }).error();
        inner_claim = slot.claim_admitted(older).error();
        inner_cancel = slot.cancel(older).error();
        inner_quit_idle = slot.request_quit_cancel().value();
        return ok_item("new");
    });
    ASSERT_TRUE(nonce);
    EXPECT_EQ(inner_prepare, "Another browser lifecycle operation is in progress");
    EXPECT_FALSE(second_called);
    EXPECT_EQ(inner_claim, "Browser lifecycle operation is busy");
    EXPECT_EQ(inner_cancel, "Browser approval is no longer pending or running") << "the older item was discarded at the start";
    EXPECT_FALSE(inner_quit_idle);
    EXPECT_EQ(slot.inspect(*nonce).value(), "summary of new");
}

TEST_F(RegistryTest, ExceptionInPreparationLowersTheFlagWithoutBreakingTheSlot) {
    EXPECT_THROW((void)slot.prepare_admitted([]() -> Result<Item> { throw std::runtime_error("bug"); }),
                 std::runtime_error);
    EXPECT_FALSE(core.poisoned());
    EXPECT_TRUE(slot.prepare_admitted([] { return ok_item(); }));
}

TEST_F(RegistryTest, QuitBlocksAdmittedOperations) {
    // Before the call: refused, the slot untouched.
    const std::string waiting = prepare();
    native_child_queue::EXIT_UNCERTAIN.store(true);
    bool called = false;
    EXPECT_EQ(slot.prepare_admitted([&] {
                      called = true;
                      return ok_item();
                  }).error(),
              "Application shutdown blocks new UI approvals");
    EXPECT_FALSE(called);
    EXPECT_TRUE(slot.inspect(waiting)) << "inspection ignores the quit";

    // A claim with any nonce revokes the preview.
    EXPECT_EQ(slot.claim_admitted("wrong").error(), "Application shutdown blocks UI confirmation; preview revoked");
    native_child_queue::EXIT_UNCERTAIN.store(false);
    EXPECT_EQ(slot.claim_admitted(waiting).error(), "Browser approval does not match; prepare again");

    // A quit that begins while the preparation runs keeps its result out.
    auto late = slot.prepare_admitted([&] {
        native_child_queue::EXIT_UNCERTAIN.store(true);
        return ok_item();
    });
    EXPECT_EQ(late.error(), "Application shutdown began while preparing UI approval");
    native_child_queue::EXIT_UNCERTAIN.store(false);
    EXPECT_EQ(slot.request_quit_cancel().value(), true) << "empty and not preparing";

    // The un-admitted form (child-task previews) stores despite the quit.
    auto child = slot.prepare([&] {
        native_child_queue::EXIT_UNCERTAIN.store(true);
        return ok_item();
    });
    ASSERT_TRUE(child);
    EXPECT_TRUE(slot.claim(*child)) << "claim has no admission test";
}

TEST_F(RegistryTest, QuitControllerFlagBlocksLikeTheChildLatch) {
    ASSERT_TRUE(native_shutdown::CONTROL.begin());
    EXPECT_EQ(slot.prepare_admitted([] { return ok_item(); }).error(), "Application shutdown blocks new UI approvals");
    ASSERT_TRUE(native_shutdown::CONTROL.resume());
    EXPECT_TRUE(slot.prepare_admitted([] { return ok_item(); }));
}

TEST_F(RegistryTest, QuitDuringRunningKeepsTheMarkAndRevokes) {
    const std::string nonce = prepare();
    auto claimed = slot.claim_admitted(nonce).value();
    native_child_queue::EXIT_UNCERTAIN.store(true);
    EXPECT_EQ(slot.claim_admitted(nonce).error(), "Application shutdown blocks UI confirmation; preview revoked");
    EXPECT_EQ(slot.request_quit_cancel().value(), false);
    EXPECT_TRUE(claimed.cancel->load());
    EXPECT_EQ(slot.request_quit_cancel().value(), false) << "still running";
    slot.finish(nonce);
    EXPECT_EQ(slot.request_quit_cancel().value(), true);
}

TEST_F(RegistryTest, QuitCancelDropsPendingAndIsRepeatable) {
    EXPECT_EQ(slot.request_quit_cancel().value(), true);
    EXPECT_EQ(slot.request_quit_cancel().value(), true);
    const std::string nonce = prepare();
    EXPECT_EQ(slot.request_quit_cancel().value(), true) << "a slot with only a pending item settles at once";
    EXPECT_EQ(slot.claim_admitted(nonce).error(), "Browser approval does not match; prepare again");
}

TEST_F(RegistryTest, HolderThatThrowsBreaksTheSlotForGood) {
    const std::string nonce = prepare();
    poison(nonce);
    ASSERT_TRUE(core.poisoned());
    EXPECT_EQ(slot.prepare_admitted([] { return ok_item(); }).error(), "Browser approval registry unavailable");
    EXPECT_EQ(slot.prepare([] { return ok_item(); }).error(), "Browser approval registry unavailable");
    EXPECT_EQ(slot.claim_admitted(nonce).error(), "Browser approval registry unavailable");
    EXPECT_EQ(slot.claim(nonce).error(), "Browser approval registry unavailable");
    EXPECT_EQ(slot.inspect(nonce).error(), "Browser approval registry unavailable");
    EXPECT_EQ(slot.cancel(nonce).error(), "Browser approval registry unavailable");
    EXPECT_EQ(slot.request_quit_cancel().error(), "UI approval cleanup state unavailable");
    EXPECT_EQ(slot.extend_admitted(std::nullopt, [](std::optional<Item>) { return ok_item(); }).error(),
              "UI approval unavailable");
    slot.finish(nonce);  // silent
    // Even during a quit the broken lock answers first.
    native_child_queue::EXIT_UNCERTAIN.store(true);
    EXPECT_EQ(slot.claim_admitted(nonce).error(), "Browser approval registry unavailable");

    nb::detail::Core other_core{nb::SlotId::save};
    nb::Registry<Item> other{other_core};
    native_child_queue::EXIT_UNCERTAIN.store(false);
    EXPECT_TRUE(other.prepare_admitted([] { return ok_item(); })) << "other slots are unaffected";
}

TEST_F(RegistryTest, BrokenDuringPreparationDiscardsTheResult) {
    auto r = slot.prepare_admitted([&] {
        try {
            auto g = core.state_for_test().lock_ignoring_poison();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        return ok_item();
    });
    EXPECT_EQ(r.error(), "Browser approval registry unavailable");
}

TEST_F(RegistryTest, ExtendGrowsACollectionUnderFreshNonces) {
    using Pages = std::vector<std::string>;
    nb::detail::Core pdf_core{nb::SlotId::capture_pdf};
    nb::Registry<Pages> pdf{pdf_core};
    auto add = [](std::string page) {
        return [page](std::optional<Pages> taken) -> Result<Pages> {
            Pages p = taken.value_or(Pages{});
            if (p.size() >= 4) return base::fail("Four-page capture limit; no further capture attempted");
            p.push_back(page);
            return p;
        };
    };
    auto n1 = pdf.extend_admitted(std::nullopt, add("p1")).value();
    auto n2 = pdf.extend_admitted(n1, add("p2")).value();
    EXPECT_NE(n1, n2);
    EXPECT_EQ(pdf.extend_admitted(n1, add("x")).error(), "Previous capture changed or consumed");
    EXPECT_EQ(pdf.claim_admitted(n1).error(), "Browser approval does not match; prepare again");
    EXPECT_EQ(pdf.inspect(n2, [](const Pages& p) { return p.size(); }).value(), 2u);

    // Without a previous nonce the pending collection is replaced by a new one.
    auto n3 = pdf.extend_admitted(std::nullopt, add("fresh")).value();
    EXPECT_EQ(pdf.inspect(n3, [](const Pages& p) { return p; }).value(), Pages{"fresh"});
    for (int i = 0; i < 3; ++i) n3 = pdf.extend_admitted(n3, add("more")).value();
    EXPECT_EQ(pdf.extend_admitted(n3, add("fifth")).error(), "Four-page capture limit; no further capture attempted");
    EXPECT_EQ(pdf.extend_admitted(n3, add("x")).error(), "Previous capture changed or consumed") << "the refused collection is gone";

    auto n4 = pdf.extend_admitted(std::nullopt, add("a")).value();
    time.advance(60s);
    EXPECT_EQ(pdf.extend_admitted(n4, add("b")).error(), "Previous capture expired");
    EXPECT_EQ(pdf.extend_admitted(n4, add("b")).error(), "Previous capture changed or consumed");

    // Quit at entry discards the collection; quit during the capture discards the result.
    auto n5 = pdf.extend_admitted(std::nullopt, add("a")).value();
    native_child_queue::EXIT_UNCERTAIN.store(true);
    EXPECT_EQ(pdf.extend_admitted(n5, add("b")).error(), "Shutdown blocks capture collection");
    native_child_queue::EXIT_UNCERTAIN.store(false);
    EXPECT_EQ(pdf.cancel(n5).error(), "Browser approval is no longer pending or running");
    auto during = pdf.extend_admitted(std::nullopt, [&](std::optional<Pages>) -> Result<Pages> {
        native_child_queue::EXIT_UNCERTAIN.store(true);
        return Pages{"late"};
    });
    EXPECT_EQ(during.error(), "Shutdown discarded capture collection");
    native_child_queue::EXIT_UNCERTAIN.store(false);
    EXPECT_EQ(pdf.request_quit_cancel().value(), true);
}

TEST_F(RegistryTest, ExactlyOneOfManyConcurrentClaimsWins) {
    for (int round = 0; round < 20; ++round) {
        const std::string nonce = prepare();
        constexpr int kThreads = 8;
        std::atomic<int> wins{0}, busy{0};
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                auto r = slot.claim_admitted(nonce);
                if (r) ++wins;
                else if (r.error() == "Browser lifecycle operation is busy") ++busy;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(busy.load(), kThreads - 1);
        slot.finish(nonce);
    }
}

TEST(SlotTable, HoldsEveryApprovalSlotOnceAndChecksTheAttachedType) {
    EXPECT_EQ(nb::kSlotCount, 54u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < nb::kSlotCount; ++i) {
        auto id = static_cast<nb::SlotId>(i);
        EXPECT_TRUE(names.insert(nb::slot_name(id)).second) << nb::slot_name(id);
        EXPECT_EQ(nb::slot_by_name(nb::slot_name(id)), id);
    }
    EXPECT_EQ(nb::slot_name(nb::SlotId::named_session), "native_agent::named::pending::R");

    struct A {};
    struct B {};
    nb::detail::Core c{nb::SlotId::sorbel_install};
    c.attach(&nb::detail::type_tag<A>, "A");
    c.attach(&nb::detail::type_tag<A>, "A");  // several handles of one type are fine
    EXPECT_THROW(c.attach(&nb::detail::type_tag<B>, "B"), std::logic_error);
}

}  // namespace
