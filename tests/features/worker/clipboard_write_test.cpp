#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/uuid.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/clipboard/api/clipboard_write.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/worker/api/worker.hpp"
#include "features/worker/api/clipboard_write.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "support/harness.hpp"

namespace fs = std::filesystem;
namespace gp = native_global_policy;
namespace sea = shared_execution_admission;
namespace cb = platform::clipboard;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInvalidTextStop =
    "Clipboard write stopped at invalid_text; mayHaveChanged=false; cleanupUncertain=false. No retry, paste or "
    "restore. If cleanup is uncertain, restart is required before further actions; restarting does not restore prior "
    "content.";

// A direct main run in the run slot, its lease on a gate of its own, its
// clipboard-write grant, and the main window on the application's page. The
// test thread is the main thread: it runs what the write posts there.
class ModelClipboardWrite : public ::testing::Test {
public:
    fs::path home;
    std::optional<std::string> saved_xdg;
    std::unique_ptr<ipc::testing::Harness> h;
    types::StoragePaths paths;
    std::shared_ptr<NativeRun> run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    std::shared_ptr<sea::Gate> gate = std::make_shared<sea::Gate>();
    std::shared_ptr<native_agent::ClipboardLeaseCell> lease;
    std::optional<gp::NativePolicyGrant> grant;
    std::string model, binding;
    std::shared_ptr<cb::SimulatedPasteboard> board = cb::simulated();

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tav-modelclip-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        if (const char* old = ::getenv("XDG_DATA_HOME")) saved_xdg = old;
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        h = std::make_unique<ipc::testing::Harness>();
        paths = *support::state::storage_paths();
        lease = std::make_shared<native_agent::ClipboardLeaseCell>(std::in_place,
                                                                   *gate->acquire(sea::Owner::NativeRun, nullptr));
        auto actor = *gp::NativeMainActor::after_verified_main_window(run->id);
        actor = *std::move(actor).with_policy_upgrade_ingress(gp::DirectPolicyIngress{run->id});
        actor = *std::move(actor).with_consents({.clipboard_write = true});
        auto policy = gp::NativeRunPolicy::load_for_main_actor(paths.root.string(), run->id, std::nullopt, actor);
        ASSERT_TRUE(policy) << policy.error();
        grant = *policy->for_clipboard_write(run->id, actor);
        model = providers::catalog::build_model_state(paths)->active_model_id;
        binding = *native_agent::delegation_binding(paths, model);
        **native_agent::ACTIVE.lock() = run;
        board->script({});
        board->set_text("before");
    }
    void TearDown() override {
        **native_agent::ACTIVE.lock() = std::nullopt;
        board->script({});
        board->set_text(std::nullopt);
        h.reset();
        if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(home);
    }

    std::future<Result<nlohmann::json>> start(std::string text, base::MonoTime deadline, std::string expected_model,
                                              std::string expected_binding) {
        return std::async(std::launch::async, [=, this] {
            return native_agent::execute_model_clipboard_write(h->app(), run, lease, *grant, expected_model,
                                                               expected_binding, text, deadline);
        });
    }
    // Runs the main thread's queue until the write answers (at most 30 s).
    Result<nlohmann::json> finish(std::future<Result<nlohmann::json>>& done) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (done.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
            h->backend().drain();
        EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
        return done.get();
    }
    Result<nlohmann::json> write(std::string text) {
        auto done = start(std::move(text), base::mono_now() + 60s, model, binding);
        return finish(done);
    }
};

TEST_F(ModelClipboardWrite, TheApprovedTextLandsOnTheClipboardExactlyOnce) {
    const auto sets = board->sets();
    auto result = write("approved text");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (nlohmann::json{{"clipboardWriteAccepted", true},
                                       {"currentClipboardStillMatches", false},
                                       {"pastePerformed", false},
                                       {"retryAllowed", false}}));
    EXPECT_EQ(board->text(), "approved text");
    EXPECT_EQ(board->sets(), sets + 1);
    EXPECT_TRUE((**lease->lock())->verify_native_run());
}

TEST_F(ModelClipboardWrite, TheReChecksRefuseWithTheirOwnTextsAndWriteNothing) {
    struct Case {
        const char* what;
        std::function<void(ModelClipboardWrite&)> change;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"selected model changed", [](auto& t) { t.model = "another-model"; }, "x",
         "Original clipboard proposal provider changed"},
        {"provider binding changed", [](auto& t) { t.binding = "other-binding"; }, "x",
         "Original clipboard proposal provider changed"},
        {"another run in the slot",
         [](auto&) { **native_agent::ACTIVE.lock() = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main); },
         "x", "Original Main no longer active"},
        {"empty run slot", [](auto&) { **native_agent::ACTIVE.lock() = std::nullopt; }, "x",
         "Original Main no longer active"},
        {"lease let go", [](auto& t) { **t.lease->lock() = std::nullopt; }, "x", "Shared lease unavailable"},
        {"lease lost", [](auto& t) { (**t.lease->lock())->mark_lost(); }, "x", "Current native-run lease lost"},
        {"main window closed", [](auto& t) { (void)t.h->app().get_window("main")->close(); }, "x",
         "Main window no longer available"},
        {"text the write refuses", [](auto&) {}, "a\x1b", kInvalidTextStop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
        gate = std::make_shared<sea::Gate>();
        SetUp();
        const auto sets = board->sets();
        const auto clears = board->clears();
        c.change(*this);
        auto result = write(c.text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(board->text(), "before");
        EXPECT_EQ(board->sets(), sets);
        EXPECT_EQ(board->clears(), clears);
    }
}

TEST_F(ModelClipboardWrite, ACancelOrExpiryWhileTheJobWaitsEndsTheWaitAndTheJobWritesNothing) {
    {
        auto done = start("x", base::mono_now() + 60s, model, binding);
        // The job waits on the main thread, which does not run yet.
        EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
        run->request_cancel();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(done.get().error(), "Native run cancelled; clipboard write may be pending or changed; no retry");
        h->backend().drain();
        EXPECT_EQ(board->text(), "before");
    }
    run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    **native_agent::ACTIVE.lock() = run;
    base::ScopedManualClock manual;
    auto done = start("x", base::mono_now() + 5s, model, binding);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    manual->advance(5s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get().error(),
              "Native execution deadline expired; clipboard write may be pending or changed; no retry");
    EXPECT_TRUE(run->cancel_requested.load());  // the job stops at its next step
    h->backend().drain();
    EXPECT_EQ(board->text(), "before");
}

TEST_F(ModelClipboardWrite, AFailingWriteStepLosesTheLeaseAndAnUnscheduledWriteSaysSo) {
    board->script({.on_clear = [] { throw std::runtime_error("pasteboard fault"); }});
    auto result = write("x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Clipboard worker panicked; clipboard may have changed; no retry");
    EXPECT_EQ((**lease->lock())->verify_native_run().error(), "Current native-run lease lost");
    // The gate stays blocked after the run lets the lease go.
    **lease->lock() = std::nullopt;
    EXPECT_FALSE(gate->acquire(sea::Owner::NativeRun, nullptr));

    EXPECT_EQ(native_agent::execute_model_clipboard_write(platform::shell::App{}, run, lease, *grant, model, binding,
                                                          "x", base::mono_now() + 60s)
                  .error(),
              "Clipboard write was not scheduled; no retry");
}

}  // namespace
