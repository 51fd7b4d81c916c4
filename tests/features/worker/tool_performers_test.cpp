#include <gtest/gtest.h>

#include <future>

#include "base/uuid.hpp"
#include "core/tools/execution_admission.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "core/run/run_slot.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/tools/api/routers.hpp"
#include "features/worker/routes.hpp"
#include "features/worker/tool_performers.hpp"
#include "worker_fixture.hpp"

using nlohmann::json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;
namespace rw = native_agent::run_worker;
namespace w = native_agent::worker;
namespace gp = native_global_policy;

namespace {

std::vector<std::string> types_of(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
}

class Performers : public worker_test::WorkerApp {
protected:
    void SetUp() override {
        WorkerApp::SetUp();
        run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
        origin.kind = native_agent::OriginKind::direct_main;
        auto a = *gp::NativeMainActor::after_verified_main_window(run->id);
        a = *std::move(a).with_policy_upgrade_ingress(gp::DirectPolicyIngress{run->id});
        a = *std::move(a).with_desktop_click_opt_in();
        a = *std::move(a).with_consents(gp::NativeMainActor::Consents{.selected_text_copy = true});
        origin.actor = std::make_shared<gp::NativeMainActor>(std::move(a));
        origin.proof = gp::DirectPolicyIngress{run->id};
        emitter.app = app;
        emitter.paths = paths;
        emitter.run = run;
        emitter.history_enabled = true;
        emitter.history_failed->store(false);
        *native_agent::ACTIVE.lock_ignoring_poison() = run;
    }
    void TearDown() override {
        *native_agent::ACTIVE.lock_ignoring_poison() = std::nullopt;
        native_image_generate_transport::install_sender(nullptr);
        native_image_edit_transport::install_sender(nullptr);
        native_music_transport::install_sender(nullptr);
        native_video_generate::install_executor(nullptr);
        native_selected_app_macos::install_picker(nullptr);
        WorkerApp::TearDown();
    }

    std::shared_ptr<w::PerformerContext> context() {
        auto c = std::make_shared<w::PerformerContext>();
        c->app = app;
        c->paths = paths;
        c->run = run;
        c->origin = &origin;
        c->host_model = native_agent::HostPolicyModel::load(paths);
        if (c->host_model) c->delegation = native_agent::delegation_binding(paths, c->host_model->label);
        auto policy = gp::NativeRunPolicy::load_for_main_actor(paths.root.string(), run->id, std::nullopt,
                                                               *origin.actor);
        if (policy) c->policy = std::make_shared<const gp::NativeRunPolicy>(std::move(*policy));
        else c->policy_error = policy.error();
        c->session = std::make_shared<native_agent::SharedProviderSession>();
        c->emitter = &emitter;
        return c;
    }
    gp::NativePolicyGrant grant(const w::PerformerContext& c) { return *c.policy->for_tool(run->id, "workspace_read"); }
    static base::MonoTime in(std::chrono::milliseconds ms) { return base::clock().mono() + ms; }

    native_agent_core::RunRef run;
    native_agent::NativeExecutionOrigin origin;
    w::Emitter emitter;
};

// A tool's execution that uses what the router handed it.
class UsesPerformers final : public native_agent::PreparedAction {
public:
    json summary() const override { return json::object(); }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::empty(); }
    bool reads_only() const override { return true; }
    Result<json> execute(const native_agent::ExecCall& call) && override {
        auto* p = call.run.performers();
        if (!p) return base::fail(std::string("no performers"));
        p->emit_desktop_notice("click_capture_pending");
        p->emit_desktop_notice("right_click_pending");
        p->emit_child_status(json{{"childId", "child-1"}, {"phase", "queued"}});
        native_image_generate::Approved approved;
        auto image = p->send_image_generation(approved, "sk-key", call.cancel, call.deadline);
        return json{{"image", image ? std::string("bytes") : image.error()}};
    }
};

TEST_F(Performers, TheExecuteRouterHandsThePerformersAndNoticesToTheTool) {
    auto c = context();
    ASSERT_TRUE(c->policy) << c->policy_error;
    emitter.origin = json{{"channel", "telegram"}};
    w::RouteInputs route;
    route.paths = paths;
    route.run = run;
    route.origin = &origin;
    route.binding = c->host_model;
    route.policy = c->policy;
    route.start_binding = c->delegation;
    route.deadline = in(std::chrono::minutes(5));
    route.emit = [this](json e) { emitter.emit_event(std::move(e)); };
    route.executed_action = std::make_shared<std::atomic<bool>>(false);
    route.performers = c;
    auto hooks = w::make_router_hooks(route);

    auto state = std::make_shared<native_agent::PolicyPrepared>();
    state->prepared.variant = native_agent::Variant::ImageGenerate;
    state->prepared.tool = "image_generate";
    state->prepared.action = std::make_unique<UsesPerformers>();
    state->grant = grant(*c);
    native_agent_core::PreparedCall call{state, json::object()};
    std::atomic<bool> cancel{false};
    auto result = hooks.execute(call, run->id, cancel, in(std::chrono::minutes(1)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (json{{"image", "Cannot initialize fixed image API transport"}}));

    auto seen = events();
    ASSERT_EQ(types_of(seen), (std::vector<std::string>{"desktop_notice", "desktop_notice", "child_status"}));
    EXPECT_EQ(seen[0]["phase"], "click_capture_pending");
    EXPECT_EQ(seen[1]["phase"], "right_click_pending");
    EXPECT_EQ(seen[0]["sequence"], 1);
    EXPECT_EQ(seen[2]["sequence"], 3);
    // The desktop notice goes the emitter's way (origin added); the child status does not.
    EXPECT_EQ(seen[0]["origin"], (json{{"channel", "telegram"}}));
    EXPECT_FALSE(seen[2].contains("origin"));
    EXPECT_EQ(seen[2]["childId"], "child-1");
    EXPECT_EQ(seen[2]["phase"], "queued");
    const auto history = worker_test::history_text(paths.root, run->id);
    EXPECT_NE(history.find("right_click_pending"), std::string::npos);
    EXPECT_NE(history.find("child-1"), std::string::npos);
}

TEST_F(Performers, AChildStatusWhoseHistoryWriteFailsStillReachesTheWindowWithoutAWarning) {
    auto c = context();
    std::filesystem::create_directories(paths.root);
    test_support::write_file(paths.root / "native-agent-history-v1", "a file where the folder should be");
    rw::emit_child_status(*c, json{{"childId", "c"}, {"phase", "running"}});
    EXPECT_TRUE(emitter.history_failed->load());
    rw::emit_desktop_notice(*c, "drag_pending");  // no longer written, so no warning either
    auto seen = events();
    ASSERT_EQ(types_of(seen), (std::vector<std::string>{"child_status", "desktop_notice"}));
    EXPECT_EQ(seen[0]["phase"], "running");
    EXPECT_EQ(seen[1]["phase"], "drag_pending");
}

TEST_F(Performers, MediaRequestsGoOnceThroughTheirTransportWithTheQuitTest) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto deadline = in(std::chrono::seconds(30));
    // Without a client no transport is made, and nothing is sent.
    EXPECT_EQ(rw::send_image_generation({}, "k", cancel, deadline).error(), "Cannot initialize fixed image API transport");
    EXPECT_EQ(rw::send_image_edit({}, "k", cancel, deadline).error(), "Cannot initialize fixed image API transport");
    EXPECT_EQ(rw::send_music_generation({}, "k", cancel, deadline).error(), "Cannot initialize fixed image API transport");
    EXPECT_EQ(rw::run_video_job({}, "k", cancel, deadline).error(), "Cannot initialize video transport");

    int sends = 0;
    auto seen_args = [&](std::string_view key, const auto& flag, base::MonoTime until, const auto& blocked) {
        ++sends;
        EXPECT_EQ(key, "k");
        EXPECT_EQ(flag, cancel);
        EXPECT_EQ(until, deadline);
        EXPECT_FALSE(blocked());
    };
    native_image_generate_transport::install_sender(
        [&](const native_image_generate::Approved& a, std::string_view key, const auto& flag, base::MonoTime until,
            const auto& blocked) -> Result<std::vector<std::uint8_t>> {
            seen_args(key, flag, until, blocked);
            return std::vector<std::uint8_t>(a.file_name.begin(), a.file_name.end());
        });
    native_image_edit_transport::install_sender(
        [&](const native_image_edit::Approved& a, std::string_view key, const auto& flag, base::MonoTime until,
            const auto& blocked) -> Result<std::vector<std::uint8_t>> {
            seen_args(key, flag, until, blocked);
            return a.png;
        });
    native_music_transport::install_sender(
        [&](const native_music_generate::Approved&, std::string_view key, const auto& flag, base::MonoTime until,
            const auto& blocked) -> Result<std::vector<std::uint8_t>> {
            seen_args(key, flag, until, blocked);
            return base::fail(std::string("MiniMax music request failed"));
        });
    native_video_generate::install_executor([&](native_video_generate::Approved a, std::string_view key,
                                                const auto& flag, base::MonoTime until,
                                                const auto& blocked) -> Result<json> {
        seen_args(key, flag, until, blocked);
        return json{{"file", a.file_name}};
    });
    native_image_generate::Approved image;
    image.file_name = "a.png";
    EXPECT_EQ(*rw::send_image_generation(image, "k", cancel, deadline), (std::vector<std::uint8_t>{'a', '.', 'p', 'n', 'g'}));
    native_image_edit::Approved edit;
    edit.png = {1, 2, 3};
    EXPECT_EQ(*rw::send_image_edit(edit, "k", cancel, deadline), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(rw::send_music_generation({}, "k", cancel, deadline).error(), "MiniMax music request failed");
    native_video_generate::Approved video;
    video.file_name = "v.mp4";
    EXPECT_EQ(*rw::run_video_job(video, "k", cancel, deadline), (json{{"file", "v.mp4"}}));
    EXPECT_EQ(sends, 4);
}

TEST_F(Performers, VisualModelCallRefusalsComeBeforeTheModel) {
    const std::vector<json> messages{json{{"role", "user"}, {"content", "where is the button?"}}};
    {
        SCOPED_TRACE("host model failed to load: refused before the session is taken");
        auto c = context();
        c->host_model = base::fail(std::string("Model selection unreadable"));
        auto held = c->session->acquire(in(std::chrono::seconds(5)), run->cancel_requested);
        ASSERT_TRUE(held);
        EXPECT_EQ(rw::run_visual_model_call(*c, grant(*c), messages, in(std::chrono::milliseconds(100))).error(),
                  "Model selection unreadable");
    }
    {
        SCOPED_TRACE("a continued run");
        auto c = context();
        c->previous_run = true;
        EXPECT_EQ(rw::run_visual_model_call(*c, grant(*c), messages, in(std::chrono::seconds(5))).error(),
                  "Desktop tool is restricted to its explicitly opted-in new direct main run");
    }
    {
        SCOPED_TRACE("provider changed since the start");
        auto c = context();
        ASSERT_TRUE(c->delegation) << c->delegation.error();
        c->delegation = std::string("an older provider");
        EXPECT_EQ(rw::run_visual_model_call(*c, grant(*c), messages, in(std::chrono::seconds(5))).error(),
                  "Visual provider changed before image dispatch");
    }
    EXPECT_FALSE(run->cancel_requested.load());
    const auto log = data / "log.jsonl";
    EXPECT_TRUE(!std::filesystem::exists(log) || test_support::read_file(log).find("/v1/chat") == std::string::npos)
        << "no model request was sent";
}

TEST_F(Performers, VisualModelCallAnswersOrEndsTheRunAtItsDeadline) {
    const std::vector<json> messages{json{{"role", "user"}, {"content", "where is the button?"}}};
    script(json{{"default", {{"directive", {{"type", "final"}, {"text", "top left"}}}}}});
    auto c = context();
    auto reply = rw::run_visual_model_call(*c, grant(*c), messages, in(std::chrono::seconds(60)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_NE(reply->dump().find("top left"), std::string::npos);
    EXPECT_FALSE(run->cancel_requested.load());

    script(json{{"default", {{"directive", {{"type", "final"}, {"text", "late"}}}, {"delay_ms", 3000}}}});
    auto late = rw::run_visual_model_call(*c, grant(*c), messages, in(std::chrono::milliseconds(500)));
    ASSERT_FALSE(late) << late->dump();
    EXPECT_EQ(late.error(), "Visual inference deadline; no retry");
    EXPECT_TRUE(run->cancel_requested.load());
}

TEST_F(Performers, ApplicationSelectionNeedsTheMainWindowAndStopsWhenCancelled) {
    int picks = 0;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    native_selected_app_macos::install_picker([&](bool launch_new, const auto& flag, base::MonoTime) {
        ++picks;
        EXPECT_TRUE(launch_new);
        if (picks == 2) flag->store(true);  // the user took long; the run was cancelled meanwhile
        return Result<native_selected_app_macos::Choice>(
            native_selected_app_macos::Choice{{"/usr/share/applications/x.desktop", "/usr/bin/x", "org.x"},
                                              json{{"mode", "launchNew"}}});
    });
    const auto deadline = in(std::chrono::seconds(30));
    // The main window must show the application's own page.
    EXPECT_EQ(rw::choose_selected_app(app, true, cancel, deadline).error(), "Cannot verify native agent caller");
    EXPECT_EQ(picks, 0);
    ASSERT_TRUE(app.get_window("main")->close());
    ASSERT_TRUE(app.create_window(platform::shell::WindowConfig{.label = "main", .url = "tavlinor-app://localhost/app"}));

    auto chosen = rw::choose_selected_app(app, true, cancel, deadline);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->summary, (json{{"mode", "launchNew"}}));
    EXPECT_EQ(chosen->expires, deadline);  // earlier than now + 60 s
    // Cancelled while the chooser was open: the choice is dropped.
    EXPECT_EQ(rw::choose_selected_app(app, true, cancel, deadline).error(),
              "App selection expired/cancelled; no new dispatch");
    // Cancelled before: the chooser does not open.
    EXPECT_EQ(rw::choose_selected_app(app, true, cancel, deadline).error(),
              "App selection expired/cancelled; no new dispatch");
    EXPECT_EQ(picks, 2);

    cancel->store(false);
    native_selected_app_macos::install_picker(nullptr);
    EXPECT_EQ(rw::choose_selected_app(app, true, cancel, deadline).error(),
              "App verification/request failed; effects may exist, no retry");

    ASSERT_TRUE(app.get_window("main")->close());
    EXPECT_EQ(rw::choose_selected_app(app, true, cancel, deadline).error(), "Main window unavailable");
}

TEST_F(Performers, SelectedTextCopyChecksOwnerPolicyAndActorBeforeTheClipboardWrite) {
    auto board = platform::clipboard::simulated();
    board->script({});
    board->set_text("before");
    ASSERT_TRUE(app.get_window("main")->close());
    ASSERT_TRUE(app.create_window(platform::shell::WindowConfig{.label = "main", .url = "tavlinor-app://localhost/app"}));
    auto gate = std::make_shared<shared_execution_admission::Gate>();
    auto lease = std::make_shared<w::LeaseCell>(std::in_place,
                                                *gate->acquire(shared_execution_admission::Owner::NativeRun, nullptr));
    const auto deadline = in(std::chrono::seconds(30));
    {
        SCOPED_TRACE("a continued run");
        auto c = context();
        c->previous_run = true;
        EXPECT_EQ(rw::copy_selected_text_to_clipboard(*c, "copied", deadline).error(),
                  "Selected-text copy requires active new native Main");
    }
    {
        SCOPED_TRACE("policy failed to load");
        auto c = context();
        c->policy = nullptr;
        c->policy_error = "Host policy import is unavailable";
        EXPECT_EQ(rw::copy_selected_text_to_clipboard(*c, "copied", deadline).error(),
                  "Host policy import is unavailable");
    }
    {
        SCOPED_TRACE("policy not loaded for a direct main actor");
        auto c = context();
        auto plain = gp::NativeRunPolicy::load_for_actor(paths.root.string(), run->id, std::nullopt, nullptr,
                                                         std::nullopt);
        ASSERT_TRUE(plain) << plain.error();
        c->policy = std::make_shared<const gp::NativeRunPolicy>(std::move(*plain));
        EXPECT_EQ(rw::copy_selected_text_to_clipboard(*c, "copied", deadline).error(),
                  "Selected text copy is Direct Main only");
    }
    EXPECT_EQ(board->text(), "before");

    // Approved: the write runs on the main thread (this one) and lands once.
    auto c = context();
    c->lease = lease;
    auto done = std::async(std::launch::async, [&] { return rw::copy_selected_text_to_clipboard(*c, "copied", deadline); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
        backend->drain();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["clipboardWriteAccepted"], true);
    EXPECT_EQ(board->text(), "copied");
    board->set_text(std::nullopt);
}

}  // namespace
