#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/approvals/browser_ui_approval.hpp"
#include "core/quit/shutdown.hpp"
#include "core/tools/execution_admission.hpp"

namespace nss = native_shutdown_state;
namespace nb = native_browser_ui_approval;
using namespace std::chrono_literals;

namespace {

// Time that moves only by the waiter's own sleeps.
struct StepClock {
    std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
    int sleeps = 0;
    nss::WaitClock clock() {
        return {[this] { return t; }, [this](std::chrono::nanoseconds d) {
                    t += d;
                    ++sleeps;
                }};
    }
};

// The window shell as the coordinator sees it; the waiter runs inline.
struct FakeShell : native_shutdown::Shell {
    std::vector<nlohmann::json> events;
    std::vector<int> exits;
    int shown = 0;
    void emit_to_main(std::string_view event, const nlohmann::json& payload) override {
        EXPECT_EQ(event, "tavlinor://native-quit");
        events.push_back(payload);
    }
    void show_main() override { ++shown; }
    void exit(int status) override { exits.push_back(status); }
    void spawn_blocking(std::function<void()> task) override { task(); }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.at("phase"));
        return out;
    }
};

// A running action in a table slot, claimed as its confirm command would.
struct RunningItem {
    nb::SlotId id;
    std::string nonce = "11111111-2222-4333-8444-555555555555";
    nb::CancelFlag cancel;
    explicit RunningItem(nb::SlotId slot) : id(slot) {
        auto& core = nb::detail::core(id);
        EXPECT_TRUE(core.begin_prepare(false));
        EXPECT_TRUE(core.store(false, std::make_unique<nb::detail::Box>(), nonce, 60s));
        core.end_prepare();
        cancel = core.claim(nonce, false).value().cancel;
    }
    void finish() { nb::finish(id, nonce); }
    ~RunningItem() { finish(); }
};

TEST(QuitController, PhasesAndGenerations) {
    nss::Controller c;
    auto first = c.begin().value();
    EXPECT_EQ(first.kind, nss::Begin::started);
    EXPECT_EQ(first.generation, 1u);
    EXPECT_TRUE(c.quitting());
    EXPECT_EQ(c.begin()->kind, nss::Begin::already_pending);
    EXPECT_EQ(c.poll(1, [] { return true; }), nss::Pass::settled);
    EXPECT_EQ(c.poll(2, [] { return true; }), nss::Pass::stale);
    EXPECT_FALSE(c.complete(2, true));
    EXPECT_TRUE(c.complete(1, false));
    EXPECT_EQ(c.phase().value(), nss::Phase::blocked);

    auto retry = c.begin().value();  // from blocked: a new attempt
    EXPECT_EQ(retry.kind, nss::Begin::started);
    EXPECT_EQ(retry.generation, 2u);
    ASSERT_TRUE(c.resume());
    EXPECT_FALSE(c.quitting());
    EXPECT_EQ(c.phase().value(), nss::Phase::idle);
    EXPECT_EQ(c.poll(2, [] { return true; }), nss::Pass::stale) << "a resumed attempt is stale";
    StepClock sc;
    EXPECT_EQ(c.wait(2, 5s, nss::Pass::settled, [] { return true; }, sc.clock()), nss::Waited::stale);

    auto third = c.begin().value();
    EXPECT_EQ(third.generation, 4u) << "resume advanced the generation too";
    EXPECT_TRUE(c.complete(third.generation, true));
    EXPECT_EQ(c.begin()->kind, nss::Begin::exit_now);
    EXPECT_EQ(c.resume().error(), "Exit is already committing");
    EXPECT_TRUE(c.quitting());
}

TEST(QuitController, FailureTexts) {
    nss::Controller full(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(full.begin().error(), "Quit generation exhausted");
    EXPECT_TRUE(full.quitting()) << "admission stays blocked even when the begin fails";
    EXPECT_EQ(full.resume().error(), "Quit generation exhausted");

    nss::Controller broken;
    broken.poison_for_test();
    EXPECT_EQ(broken.begin().error(), "Quit controller unavailable");
    EXPECT_TRUE(broken.quitting());
    EXPECT_EQ(broken.resume().error(), "Quit controller unavailable");
    EXPECT_EQ(broken.phase().error(), "Quit controller unavailable");
    EXPECT_EQ(native_shutdown::detail::snapshot_of(broken).at("phase"), "blocked");
}

TEST(QuitController, WaitPassesEveryTenMillisecondsForFiveSeconds) {
    nss::Controller c;
    auto g = c.begin()->generation;
    StepClock sc;
    int passes = 0;
    auto outcome = c.wait(g, 5s, nss::Pass::not_settled, [&] {
        ++passes;
        return false;
    }, sc.clock());
    EXPECT_EQ(outcome, nss::Waited::timed_out);
    // Passes at 10 ms, 20 ms, ... 5 s and one just past the limit; the first
    // answer is the poll's, not a new pass.
    EXPECT_EQ(sc.sleeps, 501);
    EXPECT_EQ(passes, 501);

    nss::Controller d;
    g = d.begin()->generation;
    StepClock sc2;
    passes = 0;
    EXPECT_EQ(d.wait(g, 5s, nss::Pass::not_settled, [&] { return ++passes == 3; }, sc2.clock()),
              nss::Waited::settled);
    EXPECT_EQ(sc2.sleeps, 3);

    // A pass that throws counts as not settled and leaves the controller whole.
    StepClock sc3;
    EXPECT_EQ(d.wait(g, 50ms, nss::Pass::not_settled, []() -> bool { throw std::runtime_error("hook bug"); },
                     sc3.clock()),
              nss::Waited::timed_out);
    EXPECT_TRUE(d.phase());
}

// ---- the cancel pass ------------------------------------------------------

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void log(std::string s) {
    std::lock_guard lock(g_log_mutex);
    g_log.push_back(std::move(s));
}

struct CancelPass : ::testing::Test {
    ~CancelPass() override {
        for (int h = 0; h < static_cast<int>(native_shutdown::Hook::count); ++h)
            native_shutdown::set_quit_hook(static_cast<native_shutdown::Hook>(h), nullptr);
        for (int l = 0; l < static_cast<int>(native_shutdown::Latch::count); ++l)
            native_shutdown::set_latch(static_cast<native_shutdown::Latch>(l), nullptr);
        native_shutdown::set_pre_step(native_shutdown::PreStep::mcp_sessions, nullptr);
        native_child_queue::EXIT_UNCERTAIN.store(false);
        g_log.clear();
    }
};

TEST_F(CancelPass, SettlesOnlyWhenEverySlotIsIdle) {
    EXPECT_TRUE(native_shutdown::cancel_and_clean());

    // A pending item is dropped and does not hold the quit.
    auto& core = nb::detail::core(nb::SlotId::tts);
    ASSERT_TRUE(core.begin_prepare(true));
    ASSERT_TRUE(core.store(true, std::make_unique<nb::detail::Box>(), "n", 60s));
    core.end_prepare();
    EXPECT_TRUE(native_shutdown::cancel_and_clean());
    EXPECT_EQ(core.cancel("n").error(), "Browser approval is no longer pending or running");

    // Slots swept through a feature hook's default are reached too.
    for (auto id : {nb::SlotId::browser_workspace, nb::SlotId::capture_batch_exports,
                    nb::SlotId::document_viewer_images, nb::SlotId::trace_session,
                    nb::SlotId::auto_capture_images}) {
        RunningItem running(id);
        EXPECT_FALSE(native_shutdown::cancel_and_clean()) << nb::slot_name(id);
        EXPECT_TRUE(running.cancel->load()) << nb::slot_name(id);
        running.finish();
        EXPECT_TRUE(native_shutdown::cancel_and_clean()) << nb::slot_name(id);
    }

    // The child-task preview slot is not swept at quit.
    RunningItem child(nb::SlotId::child_previews);
    EXPECT_TRUE(native_shutdown::cancel_and_clean());
    EXPECT_FALSE(child.cancel->load());
}

TEST_F(CancelPass, HooksRunInOrderAndTheirFailuresOnlyUnsettle) {
    using native_shutdown::Hook;
    native_shutdown::set_quit_hook(Hook::direct_run, +[]() -> Result<bool> {
        log("direct_run");
        return true;
    });
    native_shutdown::set_quit_hook(Hook::pet_reply, +[]() -> Result<bool> {
        log("pet_reply");
        return true;
    });
    native_shutdown::set_quit_hook(Hook::skill_handoff, +[]() -> Result<bool> {
        log("skill_handoff");
        return base::fail("ignored: no result");
    });
    native_shutdown::set_quit_hook(Hook::agent, +[]() -> Result<bool> {
        log("agent");
        return true;
    });
    native_shutdown::set_pre_step(native_shutdown::PreStep::mcp_sessions, +[] { log("mcp"); });
    EXPECT_TRUE(native_shutdown::cancel_and_clean());
    EXPECT_EQ(g_log, (std::vector<std::string>{"mcp", "pet_reply", "skill_handoff", "agent", "direct_run"}));

    native_shutdown::set_quit_hook(Hook::pet_inbox, +[]() -> Result<bool> { throw std::runtime_error("bug"); });
    EXPECT_FALSE(native_shutdown::cancel_and_clean());
    g_log.clear();
    EXPECT_FALSE(native_shutdown::cancel_and_clean()) << "the pass still runs every hook";
    EXPECT_EQ(g_log.size(), 5u);
    native_shutdown::set_quit_hook(Hook::pet_inbox, +[]() -> Result<bool> { return base::fail("Pet inbox unavailable"); });
    EXPECT_FALSE(native_shutdown::cancel_and_clean());
    native_shutdown::set_quit_hook(Hook::pet_inbox, +[]() -> Result<bool> { return false; });
    EXPECT_FALSE(native_shutdown::cancel_and_clean());
    native_shutdown::set_quit_hook(Hook::pet_inbox, nullptr);
    EXPECT_TRUE(native_shutdown::cancel_and_clean());
}

TEST_F(CancelPass, LatchesAndTheExecutionGateHoldTheQuit) {
    native_shutdown::set_latch(native_shutdown::Latch::runtime_cleanup, +[] { return true; });
    EXPECT_FALSE(native_shutdown::cancel_and_clean());
    native_shutdown::set_latch(native_shutdown::Latch::runtime_cleanup, nullptr);
    native_child_queue::EXIT_UNCERTAIN.store(true);
    EXPECT_FALSE(native_shutdown::cancel_and_clean());
    native_child_queue::EXIT_UNCERTAIN.store(false);

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        auto lease = shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun, cancel);
        ASSERT_TRUE(lease) << lease.error();
        EXPECT_FALSE(native_shutdown::cancel_and_clean());
        EXPECT_TRUE(cancel->load());
    }
    EXPECT_TRUE(native_shutdown::cancel_and_clean());
}

TEST_F(CancelPass, ChainedSecondSlotIsAskedOnlyAfterAClearFirst) {
    nb::detail::Core first{nb::SlotId::document_open}, second{nb::SlotId::document_open_search};
    auto put = [](nb::detail::Core& c) {
        ASSERT_TRUE(c.begin_prepare(false));
        ASSERT_TRUE(c.store(false, std::make_unique<nb::detail::Box>(), "n", 60s));
        c.end_prepare();
    };
    put(second);
    EXPECT_EQ(native_shutdown::detail::sweep_chain(first, second).value(), true);
    EXPECT_EQ(second.cancel("n").error(), "Browser approval is no longer pending or running") << "swept";

    put(second);
    try {
        auto g = first.state_for_test().lock_ignoring_poison();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(native_shutdown::detail::sweep_chain(first, second).error(), "UI approval cleanup state unavailable");
    EXPECT_EQ(second.cancel("n").value(), "pending_cancelled") << "not asked after the first failed";
}

// ---- the coordinated quit -------------------------------------------------

TEST(CoordinatedQuit, NothingRunningExitsAfterOnePass) {
    nss::Controller control;
    auto shell_ptr = std::make_shared<FakeShell>();
    auto& shell = *shell_ptr;
    StepClock sc;
    EXPECT_FALSE(native_shutdown::detail::request_with(control, shell_ptr, sc.clock()));
    EXPECT_EQ(shell.phases(), (std::vector<std::string>{"waiting", "ready"}));
    EXPECT_EQ(shell.events.front(), (nlohmann::json{{"admissionBlocked", true}, {"phase", "waiting"}, {"waitSeconds", 5}}));
    EXPECT_EQ(shell.exits, std::vector<int>{0});
    EXPECT_EQ(sc.sleeps, 0);
    // The exit request that comes back is let through at once.
    EXPECT_TRUE(native_shutdown::detail::request_with(control, shell_ptr, sc.clock()));
    EXPECT_EQ(shell.events.size(), 2u);
}

TEST(CoordinatedQuit, RunningWorkBlocksThenResumeAndRetry) {
    nss::Controller control;
    auto shell_ptr = std::make_shared<FakeShell>();
    auto& shell = *shell_ptr;
    StepClock sc;
    RunningItem running(nb::SlotId::visual_click);
    EXPECT_FALSE(native_shutdown::detail::request_with(control, shell_ptr, sc.clock()));
    EXPECT_TRUE(running.cancel->load());
    EXPECT_EQ(shell.phases(), (std::vector<std::string>{"waiting", "blocked"}));
    EXPECT_EQ(shell.events.back().at("admissionBlocked"), true);
    EXPECT_EQ(shell.shown, 1);
    EXPECT_TRUE(shell.exits.empty());
    EXPECT_GE(sc.sleeps, 500);

    ASSERT_TRUE(control.resume());
    EXPECT_EQ(native_shutdown::detail::snapshot_of(control),
              (nlohmann::json{{"admissionBlocked", false}, {"phase", "idle"}, {"waitSeconds", 5}}));

    running.finish();
    shell.events.clear();
    EXPECT_FALSE(native_shutdown::detail::request_with(control, shell_ptr, sc.clock()));
    EXPECT_EQ(shell.phases(), (std::vector<std::string>{"waiting", "ready"}));
    EXPECT_EQ(shell.exits, std::vector<int>{0});
}

TEST(CoordinatedQuit, AFurtherRequestWhileWaitingOnlyRepublishes) {
    nss::Controller control;
    ASSERT_EQ(control.begin()->kind, nss::Begin::started);
    auto shell_ptr = std::make_shared<FakeShell>();
    auto& shell = *shell_ptr;
    StepClock sc;
    EXPECT_FALSE(native_shutdown::detail::request_with(control, shell_ptr, sc.clock()));
    EXPECT_EQ(shell.phases(), std::vector<std::string>{"waiting"});
    EXPECT_TRUE(shell.exits.empty());
}

}  // namespace
