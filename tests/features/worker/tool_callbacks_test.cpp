// The effect re-checks that the execute router hands to tools: a tool family
// of this test calls them from its execution, after an optional "wait" in which
// the test changes the world, through the worker's real routers.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/run/run_slot.hpp"
#include "core/tools/tool_callbacks.hpp"
#include "core/tools/tool_family.hpp"
#include "core/vault/state.hpp"
#include "features/local_runtime/api/local_model.hpp"
#include "features/media/api/credentials.hpp"
#include "features/schedules_once/api/proof.hpp"
#include "features/worker/routes.hpp"
#include "features/worker/run_pass.hpp"
#include "features/worker/tool_callbacks.hpp"
#include "worker_fixture.hpp"

namespace {

namespace na = native_agent;
namespace rw = native_agent::run_worker;
namespace gp = native_global_policy;
using nlohmann::json;

// What the test's tools do between their start and their re-check (a review
// or a polling pause in a real tool).
std::function<void()>& during_wait() {
    static std::function<void()> f;
    return f;
}

json fail_json(const std::string& e) { return json{{"refused", e}}; }

template <class T>
json outcome(const Result<T>& r, const std::function<json(const T&)>& ok) {
    return r ? ok(*r) : fail_json(r.error());
}
json outcome(const Status& s) { return s ? json{{"ok", true}} : fail_json(s.error()); }

// One tool of every family that takes a re-check; its execution calls the one
// its real counterpart calls, with what the arguments say.
class CheckingTool final : public na::PreparedAction {
public:
    CheckingTool(std::string tool, json args) : tool_(std::move(tool)), args_(std::move(args)) {}
    na::Json summary() const override { return json{{"tool", tool_}}; }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::empty(); }
    bool reads_only() const override { return true; }
    Result<na::Json> execute(const na::ExecCall& call) && override {
        const na::ToolCallbacks* run = call.run.callbacks();
        if (!run) return base::fail("no callbacks");
        if (during_wait()) during_wait()();
        const auto key = [](const std::string& k) { return json{{"key", k}}; };
        if (tool_ == "image_generate") return outcome<std::string>(run->image_generation_effect_check(), key);
        if (tool_ == "music_generate") return outcome<std::string>(run->music_effect_check(), key);
        if (tool_ == "video_generate") return outcome<std::string>(run->video_effect_check(), key);
        if (tool_ == "image_edit")
            return outcome<na::ImageEditClearance>(run->image_edit_effect_check(), [](const auto& c) {
                return json{{"key", c.api_key}, {"binding", c.binding}};
            });
        if (tool_ == "schedule_once")
            return outcome(run->schedule_effect_check(args_.value("model", ""), args_.value("binding", "")));
        if (tool_ == "calendar_list") return outcome(run->calendar_effect_check());
        if (tool_ == "desktop_click") return outcome(run->desktop_click_effect_check());
        if (tool_ == "sessions_spawn") return outcome(run->delegate_effect_check());
        if (tool_ == "desktop_action")
            return outcome(args_.value("tabClose", false) ? run->semantic_tab_close_effect_check()
                                                          : run->semantic_effect_check());
        if (tool_ == "document_viewer_capture") return outcome(run->viewer_capture_effect_check());
        if (tool_ == "browser") {
            // The stream's check is called once per chunk.
            auto check = run->browser_effect_check({.text = args_.value("action", "") == "wait_text"});
            TRY((*check)());
            return outcome((*check)());
        }
        if (tool_ == "skill_run") {
            na::SkillStepPlan plan{.deadline = base::mono_now() + std::chrono::minutes(1),
                                   .drag = args_.value("drag", false),
                                   .click_steps = args_.value("click", false),
                                   .key_steps = args_.value("keys", false),
                                   .scroll_steps = args_.value("scroll", false),
                                   .fresh_input = args_.value("input", false),
                                   .opens_url = args_.value("url", false)};
            return outcome((*run->skill_step_effect_check(plan))());
        }
        return base::fail("unknown test tool");
    }

private:
    std::string tool_;
    json args_;
};

Result<std::unique_ptr<na::PreparedAction>> prepare_checking(const na::ArmCall& call) {
    return std::unique_ptr<na::PreparedAction>(std::make_unique<CheckingTool>(std::string(call.tool), call.args));
}

class ToolCallbacks : public worker_test::WorkerApp {
protected:
    void SetUp() override {
        WorkerApp::SetUp();
        na::register_all_tool_families();
        for (auto v : {na::Variant::ImageGenerate, na::Variant::Music, na::Variant::Video, na::Variant::ImageEdit,
                       na::Variant::Schedule, na::Variant::Calendar, na::Variant::DesktopClick, na::Variant::Delegate,
                       na::Variant::SemanticAction, na::Variant::DocumentViewer, na::Variant::Browser,
                       na::Variant::SkillRun})
            na::register_family({v, &prepare_checking});
        run = std::make_shared<native_agent_core::NativeRun>("run-callbacks", native_agent_core::RunKind::main);
        na::ACTIVE.lock()->get() = run;
        binding = *na::delegation_binding(paths, "gemma4-e4b");
    }
    void TearDown() override {
        during_wait() = nullptr;
        na::ACTIVE.lock()->get() = std::nullopt;
        for (auto v : {na::Variant::ImageGenerate, na::Variant::Music, na::Variant::Video, na::Variant::ImageEdit,
                       na::Variant::Schedule, na::Variant::Calendar, na::Variant::DesktopClick, na::Variant::Delegate,
                       na::Variant::SemanticAction, na::Variant::DocumentViewer, na::Variant::Browser,
                       na::Variant::SkillRun})
            na::register_family({v, nullptr});
        WorkerApp::TearDown();
    }

    // A direct main start with the given opt-ins and consents.
    void start(gp::NativeMainActor::Consents consents = {}, bool click = true, bool semantic = true,
               bool capture = true, bool scroll = true, bool text = true) {
        auto a = *gp::NativeMainActor::after_verified_main_window(run->id);
        a = *std::move(a).with_policy_upgrade_ingress(gp::DirectPolicyIngress{run->id});
        if (click) a = *std::move(a).with_desktop_click_opt_in();
        if (semantic) a = *std::move(a).with_semantic_opt_in();
        if (capture) a = *std::move(a).with_capture_opt_in();
        if (scroll) a = *std::move(a).with_desktop_scroll_opt_in();
        if (text) a = *std::move(a).with_desktop_text_insertion_opt_in();
        a = *std::move(a).with_consents(consents);
        origin.kind = na::OriginKind::direct_main;
        origin.actor = std::make_shared<gp::NativeMainActor>(std::move(a));
        origin.proof = gp::DirectPolicyIngress{run->id};
        auto loaded = gp::NativeRunPolicy::load_for_direct_main(paths.root.string(), run->id, std::nullopt,
                                                                *origin.actor, *origin.proof);
        ASSERT_TRUE(loaded) << loaded.error();
        policy = std::make_shared<const gp::NativeRunPolicy>(std::move(*loaded));
    }

    na::worker::RouteInputs inputs() {
        na::worker::RouteInputs in;
        in.paths = paths;
        in.workspace = (data / "workspace").string();
        in.run = run;
        in.origin = &origin;
        in.binding = na::HostPolicyModel::load(paths);
        in.policy = policy;
        in.start_binding = start_binding ? *start_binding : binding;
        in.deadline = base::mono_now() + std::chrono::minutes(10);
        in.executed_action = std::make_shared<std::atomic<bool>>(false);
        in.images = &images;
        return in;
    }

    // The tool prepared and executed through the worker's routers: its result, or the refusal.
    json call(std::string_view tool, json args = json::object()) {
        auto hooks = na::worker::make_router_hooks(inputs());
        auto prepared = hooks.prepare(tool, args, run->id);
        if (!prepared) return json{{"prepare refused", prepared.error()}};
        auto result = hooks.execute(*prepared, run->id, run->cancel_requested,
                                    base::mono_now() + std::chrono::minutes(5));
        return result ? *result : fail_json(result.error());
    }

    // The context one call's callbacks capture, for the runs the routers would
    // already refuse at preparation (continued or workflow-launched runs).
    rw::ToolCallContext context(std::function<void(rw::PassCallbackValues&)> change = nullptr) {
        auto values = std::make_shared<rw::PassCallbackValues>();
        values->run = run;
        values->paths = paths;
        values->host_model = na::HostPolicyModel::load(paths);
        values->delegation = binding;
        values->origin = &origin;
        values->policy = policy;
        values->images = images;
        values->music_key = native_music_credentials::os::load;
        values->video_key = native_video_credentials::os::load;
        if (change) change(*values);
        auto grant = policy->grant(run->id, "image_generate");
        EXPECT_TRUE(grant) << grant.error();
        return rw::ToolCallContext{values, *grant, run->id, base::mono_now() + std::chrono::minutes(1)};
    }

    void save_key(std::string_view key, std::string_view status) {
        ASSERT_TRUE(support::state::save_openai_api_key_state(paths, key, status, "checked"));
    }

    native_agent_core::RunRef run;
    na::NativeExecutionOrigin origin;
    std::shared_ptr<const gp::NativeRunPolicy> policy;
    std::string binding;
    std::optional<std::string> start_binding;
    std::optional<native_agent_image::ImageInput> images;
};

json refused(const std::string& text) { return json{{"refused", text}}; }
const json kOk = json{{"ok", true}};

constexpr const char* kProviderChangedImage = "Original chat provider changed; review image request again";

TEST_F(ToolCallbacks, MediaChecksAnswerTheirKeyOrRefuse) {
    start();
    EXPECT_EQ(call("image_generate"), refused("Registered OpenAI API key unavailable"));
    save_key("sk-test-1", "error");
    EXPECT_EQ(call("image_generate"), refused("Registered OpenAI API key unavailable"));
    EXPECT_EQ(call("image_edit"), refused("Registered OpenAI image-edit key unavailable"));
    save_key("sk-test-1", "ready");
    EXPECT_EQ(call("image_generate"), (json{{"key", "sk-test-1"}}));
    EXPECT_EQ(call("image_edit"), (json{{"key", "sk-test-1"}, {"binding", binding}}));
    // No MiniMax key can be saved in this build: the media key store answers none.
    EXPECT_EQ(call("music_generate"), refused("MiniMax music API key unavailable"));
    EXPECT_EQ(call("video_generate"), refused("MiniMax video API key unavailable"));

    // A provider other than the one bound at the start of the run.
    start_binding = "a-binding-of-another-provider";
    EXPECT_EQ(call("image_generate"), refused(kProviderChangedImage));
    EXPECT_EQ(call("music_generate"), refused("Original chat provider changed; review music request again"));
    EXPECT_EQ(call("video_generate"), refused("Original chat provider changed; review video request again"));
    EXPECT_EQ(call("image_edit"), refused("Original image edit provider changed"));
    EXPECT_EQ(call("sessions_spawn"), refused("Delegation provider changed; no continuation"));
    EXPECT_EQ(call("desktop_click"), refused("Reviewed visual provider changed"));
    start_binding.reset();
    EXPECT_EQ(call("sessions_spawn"), kOk);
}

TEST_F(ToolCallbacks, MediaKeysFromTheKeychainPassThrough) {
    start();
    auto with_music = [&](rw::KeyLoader load) {
        return rw::music_effect_check(context([&](auto& v) { v.music_key = load; }));
    };
    EXPECT_EQ(*with_music([] { return Result<std::optional<std::string>>(std::string("mk-1")); }), "mk-1");
    EXPECT_EQ(with_music([] { return Result<std::optional<std::string>>(base::fail("Mac account keychain locked or "
                                                                                   "unavailable; paused")); })
                  .error(),
              "Mac account keychain locked or unavailable; paused");
    auto video = rw::video_effect_check(
        context([](auto& v) { v.video_key = [] { return Result<std::optional<std::string>>(std::string("vk")); }; }));
    EXPECT_EQ(*video, "vk");
}

// What changes while the tool waits shows at its next re-check.
TEST_F(ToolCallbacks, ChangesDuringTheToolsWaitRefuseTheEffect) {
    start();
    save_key("sk-test-1", "ready");
    during_wait() = [&] { run->request_cancel(); };
    EXPECT_EQ(call("image_generate", json::object()), refused("Native run cancelled"));
}

TEST_F(ToolCallbacks, PolicyChangeDuringTheWaitRefusesEveryGrantStep) {
    start();
    save_key("sk-test-1", "ready");
    during_wait() = [&] {
        std::filesystem::create_directories(paths.root / "zuvodoze");
        test_support::write_file(paths.root / "zuvodoze" / "zuvodoze.json", "{}");
    };
    const std::string changed = "Saved policy changed after approval; no tool execution, start a new run";
    for (const char* tool : {"image_generate", "calendar_list", "desktop_action", "document_viewer_capture"}) {
        SCOPED_TRACE(tool);
        auto got = call(tool);
        ASSERT_TRUE(got.contains("refused")) << got;
        EXPECT_EQ(got["refused"], changed);
        std::filesystem::remove_all(paths.root / "zuvodoze");
    }
}

TEST_F(ToolCallbacks, OwnerChecksOfAFreshDirectMainRunPass) {
    start();
    for (const char* tool : {"calendar_list", "desktop_click", "desktop_action", "document_viewer_capture"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(call(tool), kOk);
    }
    EXPECT_EQ(call("desktop_action", json{{"tabClose", true}}), kOk);
    // A cancelled run is refused through the ownership check, not a deadline test.
    during_wait() = [&] { run->request_cancel(); };
    EXPECT_EQ(call("calendar_list"),
              refused("Calendar tools require a direct macOS main run; no workflow, child, schedule or remote "
                      "execution"));
}

TEST_F(ToolCallbacks, ScheduleMustKeepTheApprovedModelAndBinding) {
    start();
    const std::string not_ready =
        "Scheduled tasks require a ready supported local/OpenAI model; no download or fallback";
    EXPECT_EQ(call("schedule_once", json{{"model", "gemma4-e4b"}, {"binding", binding}}), refused(not_ready));
    // The standard model's files in place make it ready for unattended use.
    namespace lm = support::local_model;
    for (auto [file, size] : {std::pair{lm::local_model_file(paths, "gemma4-e4b"), lm::kStandardModelBytes},
                              std::pair{lm::local_model_mmproj_file(paths, "gemma4-e4b"), lm::kStandardProjectorBytes}}) {
        std::filesystem::create_directories(file.parent_path());
        test_support::write_file(file, "");
        std::filesystem::resize_file(file, size);
    }
    auto model = native_once_schedule_commands::model(paths);
    ASSERT_TRUE(model) << model.error();
    auto bound = *native_once_schedule_commands::binding(paths, *model);
    EXPECT_EQ(call("schedule_once", json{{"model", *model}, {"binding", bound}}), kOk);
    EXPECT_EQ(call("schedule_once", json{{"model", "gemma4-e2b"}, {"binding", bound}}),
              refused("Approved schedule provider changed"));
    EXPECT_EQ(call("schedule_once", json{{"model", *model}, {"binding", "older"}}),
              refused("Approved schedule provider changed"));
}

TEST_F(ToolCallbacks, BrowserWaitsNeedANewDirectMainRequest) {
    start();
    EXPECT_EQ(call("browser", json{{"action", "navigate"}}), kOk);
    EXPECT_EQ(call("browser", json{{"action", "wait_text"}}), kOk);

    const na::BrowserWaits wait{.text = true};
    auto continued = [](rw::PassCallbackValues& v) { v.previous_run = true; };
    EXPECT_TRUE(rw::browser_effect_check(context(continued), {}));
    EXPECT_EQ(rw::browser_effect_check(context(continued), wait).error(), "Wait requires a new direct Main request");
    auto changed = [&](rw::PassCallbackValues& v) {
        continued(v);
        v.delegation = std::string("older binding");
    };
    EXPECT_EQ(rw::browser_effect_check(context(changed), wait).error(), "Original wait provider changed");
    auto from_workflow = [](rw::PassCallbackValues& v) { v.launch_guard = true; };
    EXPECT_TRUE(rw::browser_effect_check(context(from_workflow), {}));
    EXPECT_EQ(rw::browser_effect_check(context(from_workflow), wait).error(),
              "Workflow creations require a direct macOS/Windows main run; no workflow, child, schedule or remote "
              "execution");
}

TEST_F(ToolCallbacks, ContinuedAndWorkflowRunsLoseTheDesktopChecks) {
    start();
    const std::string desktop = "Desktop tool is restricted to its explicitly opted-in new direct main run";
    for (auto change : std::vector<std::function<void(rw::PassCallbackValues&)>>{
             [](auto& v) { v.previous_run = true; }, [](auto& v) { v.launch_guard = true; }}) {
        auto c = context(change);
        EXPECT_EQ(rw::desktop_click_effect_check(c).error(), desktop);
        EXPECT_EQ(rw::semantic_effect_check(c).error(), desktop);
        EXPECT_EQ(rw::semantic_tab_close_effect_check(c).error(), desktop);
        EXPECT_EQ(rw::viewer_capture_effect_check(c).error(), desktop);
    }
    // The calendar does not look at the previous run id, only at the launch guard.
    EXPECT_TRUE(rw::calendar_effect_check(context([](auto& v) { v.previous_run = true; })));
    EXPECT_EQ(rw::calendar_effect_check(context([](auto& v) { v.launch_guard = true; })).error(),
              "Calendar tools require a direct macOS main run; no workflow, child, schedule or remote execution");
}

// A model that failed to load, or that is no longer the selected one, stops
// every check at its Model step, before any delegation test.
TEST_F(ToolCallbacks, ModelStepRefusesWithTheLoadOrChangeMessage) {
    start();
    save_key("sk-test-1", "ready");
    const std::string changed =
        "Selected model changed during this run; start a new run for fresh policy and approval";
    for (auto [host, expected] : std::vector<std::pair<Result<na::HostPolicyModel>, std::string>>{
             {base::fail(std::string("Model settings unreadable")), "Model settings unreadable"},
             {na::HostPolicyModel{"gemma4-e2b", false}, changed}}) {
        auto c = context([&](auto& v) {
            v.host_model = host;
            v.delegation = std::string("older binding");  // a delegation test would refuse differently
        });
        EXPECT_EQ(rw::image_generation_effect_check(c).error(), expected);
        EXPECT_EQ(rw::music_effect_check(c).error(), expected);
        EXPECT_EQ(rw::video_effect_check(c).error(), expected);
        EXPECT_EQ(rw::image_edit_effect_check(c).error(), expected);
        EXPECT_EQ(rw::calendar_effect_check(c).error(), expected);
        EXPECT_EQ(rw::browser_effect_check(c, {.url = true}).error(), expected);
        EXPECT_EQ(rw::desktop_click_effect_check(c).error(), expected);
        EXPECT_EQ(rw::delegate_effect_check(c).error(), expected);
        EXPECT_EQ(rw::semantic_effect_check(c).error(), expected);
        EXPECT_EQ(rw::semantic_tab_close_effect_check(c).error(), expected);
        EXPECT_EQ(rw::viewer_capture_effect_check(c).error(), expected);
        EXPECT_EQ(rw::skill_step_effect_check(c, rw::skill_step_grants(c, {.deadline = base::mono_now() +
                                                                                    std::chrono::minutes(1)}))
                      .error(),
                  expected);
    }
}

TEST_F(ToolCallbacks, ImageEditKeepsTheModelTheImagesWereConsentedFor) {
    start();
    save_key("sk-test-1", "ready");
    images = native_agent_image::ImageInput{{"data:image/png;base64,AAAA"}, ""};
    EXPECT_EQ(call("image_edit"), (json{{"key", "sk-test-1"}, {"binding", binding}}));
    images->model = "gemma4-e4b";
    EXPECT_EQ(call("image_edit"), (json{{"key", "sk-test-1"}, {"binding", binding}}));
    images->model = "gpt-5.4";
    EXPECT_EQ(call("image_edit"), refused("Selected model changed after image consent; reselect/reconfirm before "
                                          "sending. No image was sent"));
}

TEST_F(ToolCallbacks, SkillStepsCheckEachOptInThePlanNeeds) {
    gp::NativeMainActor::Consents all{.pointer = true, .drag = true, .typed_keys = true};
    start(all);
    const json everything = {{"drag", true}, {"click", true}, {"keys", true},
                             {"scroll", true}, {"input", true}, {"url", true}};
    EXPECT_EQ(call("skill_run", everything), kOk);
    EXPECT_EQ(call("skill_run", json::object()), kOk);

    struct Case {
        gp::NativeMainActor::Consents consents;
        bool click, scroll, text;
        json plan;
        std::string refusal;
    };
    gp::NativeMainActor::Consents no_review = all;
    no_review.pointer = false;
    gp::NativeMainActor::Consents no_keys = all;
    no_keys.typed_keys = false;
    for (const auto& c : std::vector<Case>{
             {no_review, true, true, true, {{"drag", true}}, "Current drag opt-in required"},
             {all, false, true, true, {{"drag", true}}, "Current drag opt-in required"},
             {all, false, true, true, {{"click", true}}, "Separate click opt-in required"},
             {no_keys, true, true, true, {{"keys", true}}, "Current typed-key opt-in required"},
             {all, true, false, true, {{"scroll", true}}, "Explicit scroll opt-in required"},
             {all, true, true, false, {{"input", true}},
              "Saved input requires explicit insertion consent for this exact Main"},
         }) {
        SCOPED_TRACE(c.refusal);
        start(c.consents, c.click, true, true, c.scroll, c.text);
        EXPECT_EQ(call("skill_run", c.plan), refused(c.refusal));
    }

    // A worker run is refused by the ownership check first, though its deadline has passed too.
    start(all);
    auto worker = std::make_shared<native_agent_core::NativeRun>(run->id, native_agent_core::RunKind::worker);
    auto c = context([&](auto& v) { v.run = worker; });
    auto grants = rw::skill_step_grants(c, {.deadline = base::mono_now() - std::chrono::seconds(1)});
    EXPECT_EQ(rw::skill_step_effect_check(c, grants).error(),
              "Workflow creations require a direct macOS/Windows main run; no workflow, child, schedule or remote "
              "execution");
}

// A whole pass: the model asks for the tool, the user approves it, and the
// tool's re-check compares the provider with the one bound at the run's start.
TEST_F(ToolCallbacks, APassHandsTheRunsValuesToTheToolsCallbacks) {
    start();
    save_key("sk-test-1", "ready");
    auto reply = [](json directive) { return json{{"directive", std::move(directive)}, {"chunk_size", 64}}; };
    script(json{{"rules",
                 {{{"when", {{"path", "/v1/chat/completions"}}},
                   {"replies",
                    {reply({{"type", "tool"}, {"tool", "image_generate"}, {"args", json::object()}}),
                     reply({{"type", "final"}, {"text", "could not edit"}})}}}}}});
    native_agent_attachments::Documents documents;
    std::optional<native_profile_context::Context> profile;
    na::worker::PassContext c;
    c.app = app;
    c.paths = paths;
    c.workspace = (data / "workspace").string();
    c.run = run;
    c.origin = &origin;
    c.host_model = na::HostPolicyModel::load(paths);
    c.delegation = std::string("a-binding-of-another-provider");
    c.policy = policy;
    c.system_prompt = "You are a test.";
    c.attachments = &documents;
    c.images = &images;
    c.profile = &profile;
    c.session = std::make_shared<na::SharedProviderSession>();
    Result<std::string> answer = base::fail(std::string("not run"));
    std::atomic<bool> done{false};
    worker_test::RunThread pass(run, [&] {
        na::worker::PassRequest request;
        request.message = "edit my picture";
        answer = na::run_worker::run_native_pass(c, request);
        done.store(true);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<json> approval;
    while (!approval && !done.load() && std::chrono::steady_clock::now() < until) {
        if (auto snapshot = run->pending_approval_snapshot(); snapshot && *snapshot) approval = (**snapshot)["action"];
        else std::this_thread::yield();
    }
    ASSERT_TRUE(approval) << (done.load() ? (answer ? *answer : answer.error()) : "still running");
    EXPECT_EQ((*approval)["tool"], "image_generate");
    ASSERT_TRUE(run->decide((*approval)["actionId"].get<std::string>(), /*deny*/ false));
    pass.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "could not edit");
    std::vector<json> requests;
    std::istringstream lines(test_support::read_file(data / "log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        auto request = json::parse(line);
        if (request["path"] == "/v1/chat/completions") requests.push_back(json::parse(request["body"].get<std::string>()));
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1]["messages"].dump().find(kProviderChangedImage), std::string::npos)
        << requests[1]["messages"].dump();
}

}  // namespace
