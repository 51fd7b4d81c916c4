#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "features/clipboard/api/clipboard_review.hpp"
#include "features/desktop_controls/api/desktop_review.hpp"
#include "features/desktop_pointer/api/pointer_review.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/tools/api/desktop_continuation.hpp"
#include "features/tools/api/routers.hpp"
#include "support/router_hooks.hpp"

namespace fs = std::filesystem;
using namespace native_agent;
namespace gp = native_global_policy;
using namespace std::chrono_literals;

namespace {

class DirectOrigin final : public ExecutionOrigin {
public:
    Status verify(const fs::path&) const override { return base::ok(); }
    std::optional<Json> label() const override { return std::nullopt; }
    gp::NativeMainActor* direct_main_actor() const override { return actor.get(); }
    bool observation_model_consent() const override { return consent; }
    std::shared_ptr<gp::NativeMainActor> actor;
    bool consent = false;
};

Json png_observation() {
    return Json{{"localOnly", true},
                {"dataUrl", "data:image/png;base64,iVBORw0KGgo="},
                {"width", 640},
                {"height", 480},
                {"identity", {{"window", "Editor"}}}};
}

// A clipboard write in a direct main run opted into a desktop sequence,
// prepared and executed through the routers; the screen reader answers the
// fixture's observation.
class DesktopContinuation : public ::testing::Test {
protected:
    const std::string run_id = "run-1";
    fs::path base;
    native_agent_core::RunRef run =
        std::make_shared<native_agent_core::NativeRun>(run_id, native_agent_core::RunKind::main);
    std::shared_ptr<DirectOrigin> origin = std::make_shared<DirectOrigin>();
    std::shared_ptr<const gp::NativeRunPolicy> policy;
    PrepareContext prepare_ctx;
    ExecuteContext execute_ctx;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    Json observation = png_observation();
    int observed = 0;
    std::vector<Json> notices;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tav-continuation-XXXXXX").string();
        base = fs::canonical(::mkdtemp(pattern.data()));
        ::chmod(base.c_str(), 0700);
        auto actor = *gp::NativeMainActor::after_verified_main_window(run_id);
        actor = *std::move(actor).with_policy_upgrade_ingress(gp::DirectPolicyIngress{run_id});
        actor = *std::move(actor).with_consents({.clipboard_write = true});
        actor = *std::move(actor).with_semantic_opt_in();
        actor = *std::move(actor).with_desktop_sequence_limit(3);
        origin->actor = std::make_shared<gp::NativeMainActor>(std::move(actor));
        auto loaded = gp::NativeRunPolicy::load_for_main_actor(base.string(), run_id, std::nullopt, *origin->actor);
        ASSERT_TRUE(loaded) << loaded.error();
        policy = std::make_shared<const gp::NativeRunPolicy>(std::move(*loaded));

        auto owner = [this](OwnerCheck check, bool, bool) -> Result<gp::NativeMainActor*> {
            if (check == OwnerCheck::clipboard_write) TRY(origin->actor->verify_clipboard_write(run_id));
            return origin->actor.get();
        };
        auto delegation = [](std::string_view) -> Result<std::string> { return std::string("binding-1"); };
        HostModel model{"gpt-5", false, "https://api.example.test/v1/chat/completions", {}};
        test_support::set_run_roads(prepare_ctx, execute_ctx,
                                    {.origin = origin, .store = base, .model = model, .run = run, .policy = policy,
                                     .start_binding = "binding-1", .deadline = base::mono_now() + 10min,
                                     .owner_check = owner, .delegation_binding = delegation});
        execute_ctx.emit_event = [this](Json event) { notices.push_back(std::move(event)); };
        execute_ctx.clipboard_write = [](const gp::NativePolicyGrant&, std::string_view, std::string_view,
                                         std::string, base::MonoTime) -> Result<Json> {
            return Json{{"clipboardWriteAccepted", true}};
        };
        execute_ctx.observe_screen = [this](const CancelFlag&, base::MonoTime) -> Result<Json> {
            ++observed;
            return observation;
        };
    }
    void TearDown() override { fs::remove_all(base); }

    std::optional<Json> pending() {
        auto guard = run->pending.lock();
        if (!guard || !guard->get()) return std::nullopt;
        return guard->get()->approval;
    }
    // The next review of the given tool (and semantic action), waited for at most 30 s.
    std::optional<Json> next_review(std::string_view tool, std::string_view semantic = "") {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
             std::this_thread::yield()) {
            auto p = pending();
            if (p && (*p)["tool"] == tool && (semantic.empty() || (*p)["args"]["semanticAction"] == semantic))
                return p;
        }
        return std::nullopt;
    }
    void allow(std::string_view semantic) {
        auto p = next_review("desktop_semantic_local", semantic);
        ASSERT_TRUE(p) << semantic;
        ASSERT_TRUE(native_agent_core::decide_semantic(*run, (*p)["actionId"].get<std::string>(), semantic, true));
    }
    void deny(std::string_view semantic) {
        auto p = next_review("desktop_semantic_local", semantic);
        ASSERT_TRUE(p) << semantic;
        ASSERT_TRUE(run->decide((*p)["actionId"].get<std::string>(), true));
    }

    // Prepares and executes the write; returns once the clipboard review was approved.
    std::future<Result<Json>> write() {
        auto prepared = run_worker::prepare_tool_call(prepare_ctx, "clipboard_write", Json{{"text", "hello"}}, run_id);
        EXPECT_TRUE(prepared) << prepared.error();
        EXPECT_EQ(prepared->summary["desktopSequenceContinuation"], true);
        auto shared = std::make_shared<PolicyPrepared>(std::move(prepared->call));
        auto future = std::async(std::launch::async, [this, shared] {
            return run_worker::execute_tool_call(execute_ctx, std::move(*shared), run_id, cancel,
                                                 base::mono_now() + 5min);
        });
        auto p = next_review("clipboard_write_local");
        EXPECT_TRUE(p);
        if (p) {
            EXPECT_TRUE(native_agent_core::decide_clipboard_write(*run, (*p)["actionId"].get<std::string>(),
                                                                  (*p)["args"]["nonce"].get<std::string>(), true));
        }
        return future;
    }

    ContinuationContext direct(std::string_view action, base::MonoTime deadline) {
        auto grant = policy->for_semantic(run_id, *origin->actor->semantic_permit());
        EXPECT_TRUE(grant) << grant.error();
        auto ctx = run_worker::continuation_context(execute_ctx, *grant, run_id, cancel, deadline);
        ctx.action = std::string(action);
        return ctx;
    }
    // The continuation on its own thread, as an arm runs it after its accepted request.
    std::future<Status> continuation(std::string_view action) {
        return std::async(std::launch::async, [this, action = std::string(action)] {
            auto ctx = direct(action, base::mono_now() + 5min);
            return run_worker::desktop_continuation(ctx, action, Json{{"accepted", true}}, *origin->actor,
                                                    std::nullopt);
        });
    }
};

TEST_F(DesktopContinuation, AConfirmedObservationLeavesOneProofForTheNextStep) {
    auto done = write();
    auto read = next_review("desktop_semantic_local", "read_continuation");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["args"]["localOnly"], true);
    EXPECT_EQ((*read)["args"]["afterAction"], "clipboard_write");
    EXPECT_EQ((*read)["args"]["warning"],
              "Previous request acceptance is NOT completion or proof of focus. To continue this explicitly opted-in "
              "sequence, separately approve one fresh local primary-display/current-window observation. Other app "
              "private content may be visible. Return to the intended current target within 3 seconds after this "
              "approval. No automatic focus, click, model transmission, file save or retry.");
    allow("read_continuation");
    auto seen = next_review("desktop_semantic_local", "observe_continuation");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["args"]["dataUrl"], "data:image/png;base64,iVBORw0KGgo=");
    EXPECT_EQ((*seen)["args"]["identity"]["window"], "Editor");
    EXPECT_EQ((*seen)["args"]["afterAction"], "clipboard_write");
    EXPECT_EQ((*seen)["args"]["warning"],
              "Fresh observed current window/display, not proof that the earlier request completed. Inspect actual "
              "pixels and resolve any dialogs manually. Continue only if the next separately approved step is "
              "wanted. No pixels/labels go to model. This snapshot grants no click/target permission; every next "
              "action prepares its current target again.");
    allow("observe_continuation");
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"clipboardWriteAccepted", true},
                             {"noFurtherActions", false},
                             {"freshObservationReviewed", true}}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["type"], "context_notice");
    EXPECT_EQ(notices[0]["text"],
              "Prior native desktop request accepted, not verified completed. Fresh local current-state review is "
              "required before continuing; stopping does not undo prior effects.");
    // The proof is for the named action only, and it is taken once.
    EXPECT_TRUE(*native_agent_core::take_desktop_continuation(*run, "clipboard_write"));
    EXPECT_FALSE(*native_agent_core::take_desktop_continuation(*run, "clipboard_write"));
}

TEST_F(DesktopContinuation, ADeniedScreenReadStopsTheSequenceInsideASuccessfulResult) {
    auto done = write();
    deny("read_continuation");
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"clipboardWriteAccepted", false},
                             {"priorRequestAccepted", true},
                             {"continuationStopped", true},
                             {"notice", "Previous local effect may remain. Fresh observation/continuation denied, "
                                        "cancelled, failed or expired; no retry or later inference."}}));
    EXPECT_EQ(observed, 0);
    EXPECT_FALSE(*native_agent_core::take_desktop_continuation(*run, "clipboard_write"));
}

TEST_F(DesktopContinuation, TheWrapperLeavesResultsWithoutPairOrAcceptanceAlone) {
    auto ctx = direct("reveal_existing_file", base::mono_now() + 1min);
    const Json refused{{"revealAccepted", false}};
    EXPECT_EQ(*run_worker::continue_after_accept(ctx, SequencePair{}, "reveal_existing_file", "revealAccepted",
                                                 Json{{"revealAccepted", true}}),
              (Json{{"revealAccepted", true}}));
    auto attempt = origin->actor->semantic_permit()->reserve(run_id);
    ASSERT_TRUE(attempt) << attempt.error();
    SequencePair pair;
    pair.emplace(std::move(*attempt), ctx.call_grant);
    EXPECT_EQ(*run_worker::continue_after_accept(ctx, pair, "reveal_existing_file", "revealAccepted", refused),
              refused);
    EXPECT_EQ(*run_worker::continue_after_accept(ctx, pair, "reveal_existing_file", "revealAccepted", Json::object()),
              Json::object());
    EXPECT_TRUE(pending() == std::nullopt);
}

TEST_F(DesktopContinuation, AnInvalidObservationStopsBeforeTheSecondReview) {
    struct Case {
        const char* key;
        Json value;
    };
    for (const auto& c : {Case{"width", 0}, Case{"height", 8193}, Case{"dataUrl", "data:image/jpeg;base64,AAAA"},
                          Case{"localOnly", false}, Case{"identity", nullptr}, Case{"width", "640"}}) {
        observation = png_observation();
        observation[c.key] = c.value;
        auto done = continuation("copy_selected_text");
        allow("read_continuation");
        EXPECT_EQ(done.get().error(), "Invalid current host observation; stopped") << c.key;
    }
    EXPECT_FALSE(*native_agent_core::take_desktop_continuation(*run, "copy_selected_text"));
}

TEST_F(DesktopContinuation, RefusalsOfTheProtocol) {
    // Only the nine actions may continue.
    EXPECT_EQ(continuation("desktop_click").get().error(), "Unsupported continuation action");
    // The observation review denied.
    auto denied = continuation("reveal_created_file");
    allow("read_continuation");
    deny("observe_continuation");
    EXPECT_EQ(denied.get().error(), "Continuation observation not confirmed; previous effects remain, stopped");
    // The screen read denied.
    auto read_denied = continuation("window_focus");
    deny("read_continuation");
    EXPECT_EQ(read_denied.get().error(), "Continuation screen read denied; previous effects remain, stopped");
    // A proof left unconsumed blocks a second one.
    auto first = continuation("open_existing_document");
    allow("read_continuation");
    allow("observe_continuation");
    ASSERT_TRUE(first.get());
    auto second = continuation("open_existing_document");
    allow("read_continuation");
    allow("observe_continuation");
    EXPECT_EQ(second.get().error(), "Unconsumed continuation proof already exists");
    // A cancelled run observes nothing.
    cancel->store(true);
    run->cancel_requested.store(true);
    EXPECT_EQ(continuation("close_tab").get().error(), "Observation stopped; previous effects remain, no retry");
}

TEST_F(DesktopContinuation, ADeniedDeleteContinuationKeepsASuccessThatSaysSo) {
    auto done = std::async(std::launch::async, [this] {
        auto ctx = direct("delete_text_selection", base::mono_now() + 5min);
        return run_worker::desktop_action_continuation(ctx, "delete_text_selection",
                                                       Json{{"accepted", true}, {"originalPlainTextPreserved", true}});
    });
    deny("read_continuation");
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["accepted"], false);
    EXPECT_EQ((*result)["priorRequestAccepted"], true);
    EXPECT_EQ((*result)["continuationStopped"], true);
    EXPECT_EQ((*result)["notice"],
              "Earlier selected-text request may have taken effect. Current-state continuation denied, cancelled, "
              "failed or expired. Private backup path retained; no retry or further inference.");
    // close_tab: the stop is the tool's error.
    auto closed = std::async(std::launch::async, [this] {
        auto ctx = direct("close_tab", base::mono_now() + 5min);
        return run_worker::desktop_action_continuation(ctx, "close_tab", Json{{"accepted", true}});
    });
    deny("read_continuation");
    EXPECT_EQ(closed.get().error(), "Continuation screen read denied; previous effects remain, stopped");
}

TEST_F(DesktopContinuation, AVisionBackendStillPreparingAtTheStepDeadlineCancelsTheRun) {
    origin->consent = true;
    execute_ctx.prepare_observation_runtime = [](const CancelFlag& flag, base::MonoTime) -> Status {
        for (auto until = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < until && !flag->load(); std::this_thread::yield()) {
        }
        return base::ok();
    };
    auto ctx = direct("select_app", base::mono_now() + 200ms);
    auto stopped = run_worker::desktop_continuation(ctx, "select_app", Json{{"accepted", true}}, *origin->actor,
                                                    std::nullopt);
    EXPECT_EQ(stopped.error(), "Observation runtime preparation deadline; no data sent");
    EXPECT_TRUE(run->cancel_requested.load());
    EXPECT_TRUE(pending() == std::nullopt);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1]["text"],
              "Preparing the selected installed vision backend without inference or sending data. A new screen will "
              "be read and reviewed afterward; no automatic transmission.");
}

}  // namespace
