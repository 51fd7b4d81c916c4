// The model and key settings commands: the key check against a fake models
// list on 127.0.0.1, the settings guard and credential flag around it, the
// back-end choices this build refuses, and the install status and cancel.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/uuid.hpp"
#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/launch/api/agent_select_model.hpp"
#include "features/local_runtime/api/model_install.hpp"
#include "features/providers/fake_servers.hpp"
#include "features/telegram/api/remote.hpp"
#include "support/harness.hpp"

using nlohmann::json;
namespace na = native_agent;

namespace {

constexpr const char* kGoodKey = "sk-test-key-0123456789";

class ModelSettings : public ::testing::Test {
protected:
    std::filesystem::path home = test_support::temp_dir("model-settings");
    std::unique_ptr<test_support::FakeChatServer> server;
    std::unique_ptr<ipc::testing::Harness> h;

    void SetUp() override {
        ipc::register_all_commands();
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        server = std::make_unique<test_support::FakeChatServer>(home / "server", json::object(), nullptr,
                                                                std::vector<std::string>{"--api-key", kGoodKey});
        point_openai_at(server->url(""));
        h = std::make_unique<ipc::testing::Harness>(ipc::testing::Harness::Options{.data_dir = home});
    }
    void TearDown() override {
        h.reset();
        server.reset();
        auto guard = na::ACTIVE.lock();
        if (guard && guard->get() && *guard->get()) (*guard->get())->finish();
        if (guard) guard->get().reset();  // later tests in this process start from an empty slot
        ::unsetenv("TAVLINOR_ENDPOINTS");
        std::filesystem::remove_all(home);
    }
    void point_openai_at(const std::string& base) {
        test_support::write_file(home / "endpoints.json", json{{"openai", base}}.dump());
        ::setenv("TAVLINOR_ENDPOINTS", (home / "endpoints.json").c_str(), 1);
    }
    ipc::testing::Answer save(const std::string& key) {
        return h->invoke("native_agent_save_api_key", json{{"request", {{"apiKey", key}}}});
    }
    support::state::OpenAiApiKeyState stored() {
        auto paths = support::state::storage_paths();
        EXPECT_TRUE(paths);
        return support::state::load_openai_api_key_state(paths->root).value();
    }
    std::vector<json> model_list_requests() {
        std::vector<json> out;
        for (auto& r : server->requests())
            if (r["path"] == "/v1/models") out.push_back(r);
        return out;
    }
    na::RunRef make_live_run() {
        auto run = std::make_shared<native_agent_core::NativeRun>(base::uuid_v4(), na::RunKind::main);
        auto guard = na::ACTIVE.lock();
        guard->get() = run;
        return run;
    }
};

}  // namespace

TEST_F(ModelSettings, AKeyIsTrimmedCheckedWithOneBearerGetAndStoredReady) {
    auto answer = save(std::string(" \n") + kGoodKey + "\t ");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_object());
    auto requests = model_list_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kGoodKey);
    EXPECT_EQ(requests[0]["body"], "");
    auto state = stored();
    EXPECT_EQ(state.api_key, kGoodKey);
    EXPECT_EQ(state.status, "ready");
    EXPECT_EQ(state.detail, "OpenAI API key is configured.");
}

TEST_F(ModelSettings, ARefusedKeyLeavesTheStoredKeyAsItWas) {
    ASSERT_TRUE(save(kGoodKey).ok);
    const auto before = stored();

    struct Case {
        std::string key;
        std::string error;
        std::size_t requests;  // model-list requests this case sends
    };
    const std::string invalid = "Enter a nonempty valid OpenAI API key. Existing key was not changed.";
    const Case cases[] = {
        {"   ", invalid, 0},
        {"sk-inner\ttab", invalid, 0},
        {"sk-c1\xC2\x85" "control", invalid, 0},
        {std::string(8193, 'k'), invalid, 0},
        {std::string(8192, 'k'), "OpenAI key verification returned HTTP 401. Existing key was not changed.", 1},
        {"sk-wrong-key", "OpenAI key verification returned HTTP 401. Existing key was not changed.", 1},
    };
    for (const auto& c : cases) {
        const auto sent_before = model_list_requests().size();
        auto answer = save(c.key);
        EXPECT_FALSE(answer.ok) << c.key.size();
        EXPECT_EQ(answer.value, c.error) << c.key.size();
        EXPECT_EQ(model_list_requests().size() - sent_before, c.requests) << c.key.size();
        EXPECT_EQ(stored(), before) << c.key.size();
    }
    // The key never appears in what the window is told.
    EXPECT_EQ(save("sk-wrong-key").value.get<std::string>().find("sk-wrong-key"), std::string::npos);
}

TEST_F(ModelSettings, ARedirectIsNotFollowedAndAnUnreachableServerFailsTheCheck) {
    server->set_script(json{{"models_reply", {{"status", 302}, {"location", server->url("/elsewhere")}}}});
    auto redirected = save(kGoodKey);
    EXPECT_EQ(redirected.value, "OpenAI key verification returned HTTP 302. Existing key was not changed.");
    for (auto& r : server->requests()) EXPECT_NE(r["path"], "/elsewhere");

    const int port = server->port();
    server.reset();  // nothing listens there any more
    point_openai_at("http://127.0.0.1:" + std::to_string(port));
    auto unreachable = save(kGoodKey);
    EXPECT_EQ(unreachable.value, "OpenAI key verification failed or timed out. Existing key was not changed.");
    EXPECT_EQ(stored().status, "required");
}

TEST_F(ModelSettings, TheSettingsGuardAndTheCredentialFlagComeBeforeAnyRequest) {
    {
        auto credential = native_agent_select_model::CredentialFlag::take();
        ASSERT_TRUE(credential);
        for (const char* cmd : {"native_agent_save_api_key", "native_agent_select_model"}) {
            json request = std::string(cmd) == "native_agent_save_api_key" ? json{{"apiKey", kGoodKey}}
                                                                             : json{{"modelId", "gemma4-e4b"}};
            auto answer = h->invoke(cmd, json{{"request", request}});
            EXPECT_EQ(answer.value, "Native Telegram credential operation is busy") << cmd;
        }
    }
    auto run = make_live_run();
    auto busy = save(kGoodKey);
    EXPECT_EQ(busy.value, "Finish the active native operation before changing settings");
    EXPECT_TRUE(model_list_requests().empty());
    // The status and cancel of an installation answer while a run is live.
    auto status = h->invoke("native_agent_model_install_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value, (json{{"inProgress", false},
                                  {"phase", "idle"},
                                  {"detail", "No local model is downloading right now."},
                                  {"progressPercent", 0.0},
                                  {"phaseProgressPercent", nullptr},
                                  {"error", nullptr}}));
    auto cancel = h->invoke("native_agent_cancel_model_install");
    EXPECT_EQ(cancel.value, "No local installation is running.");
    run->finish();
    // Released on every path: the next save goes through.
    EXPECT_TRUE(save(kGoodKey).ok);
    EXPECT_FALSE(na::SETTINGS_BUSY.load());
}

TEST_F(ModelSettings, BackEndChoicesThisBuildRefuses) {
    struct Case {
        const char* cmd;
        json request;
        std::string error;
    };
    const Case cases[] = {
        {"native_agent_select_experimental_gguf", {{"enabled", true}},
         "Experimental Metal GGUF requires native-only Apple Silicon build."},
        {"native_agent_select_experimental_gguf", {{"enabled", false}, {"modelId", nullptr}},
         "Experimental Metal GGUF requires native-only Apple Silicon build."},
        {"native_agent_select_experimental_gguf", {{"enabled", true}, {"modelId", "dazire-27d"}},
         "Experimental Metal GGUF requires native-only Apple Silicon build."},
        {"native_agent_select_experimental_gguf", {{"enabled", true}, {"modelId", "gpt-5.4-mini"}},
         "GGUF Metal supports only Standard and the coding model"},
        {"native_agent_select_experimental_gguf", {{"modelId", "gemma4-e4b"}}, "missing field `enabled`"},
        {"native_agent_select_windows_vulkan", {{"enabled", true}},
         "Vulkan option requires native-only Windows x64; ARM64 is unsupported"},
        {"native_agent_select_windows_vulkan", {{"enabled", false}},
         "Vulkan option requires native-only Windows x64; ARM64 is unsupported"},
    };
    for (const auto& c : cases) {
        auto answer = h->invoke(c.cmd, json{{"request", c.request}});
        EXPECT_FALSE(answer.ok) << c.request.dump();
        EXPECT_NE(answer.value.get<std::string>().find(c.error), std::string::npos)
            << c.request.dump() << " " << answer.value.dump();
    }
    native_windows_vulkan::EXIT_UNCERTAIN.store(true);
    auto uncertain = h->invoke("native_agent_select_windows_vulkan", json{{"request", {{"enabled", true}}}});
    native_windows_vulkan::EXIT_UNCERTAIN.store(false);
    EXPECT_EQ(uncertain.value,
              "Previous Vulkan runtime exit is unconfirmed. Inspect the previous process; backend changes/new local "
              "runs are blocked for this app session.");
    EXPECT_FALSE(na::SETTINGS_BUSY.load());
}

// A model or key change withdraws Telegram remote-task consent (the running
// Telegram task is cancelled through its hook) and asks the poller to stop,
// after the settings guard and the credential flag, and also when the change
// itself then fails.
TEST_F(ModelSettings, SelectionAndKeySaveSwitchTelegramRemoteTasksOff) {
    namespace tg = native_telegram_pair_commands;
    int cancelled = 0, aborts = 0;
    tg::task_poller::TASK().lock()->get() = tg::task_poller::Handle{[&] { ++aborts; }};
    auto enable = [&]() -> tg::IngressRef {
        auto remote = tg::remote().lock();
        EXPECT_TRUE(remote);
        EXPECT_TRUE(remote->get().enable(tg::Identity{"r1", 7, 42, 42}, "gemma4-e4b", std::string(64, 'f'), true,
                                         false, false));
        auto ingress = remote->get().ingress(7, 42, 42, true, false);
        EXPECT_TRUE(ingress) << ingress.error();
        EXPECT_TRUE(remote->get().attach_cancel(**ingress, std::make_shared<std::function<void()>>([&] { ++cancelled; })));
        return *ingress;
    };
    auto consent_held = [] { return tg::remote().lock()->get().consent().has_value(); };

    auto ingress = enable();
    auto run = make_live_run();
    EXPECT_EQ(h->invoke("native_agent_select_model", json{{"request", {{"modelId", "gemma4-e4b"}}}}).value,
              "Finish the active native operation before changing settings");
    EXPECT_TRUE(consent_held());
    EXPECT_EQ(cancelled, 0);
    run->finish();

    auto selected = h->invoke("native_agent_select_model", json{{"request", {{"modelId", "gemma4-e4b"}}}});
    EXPECT_TRUE(selected.ok) << selected.value.dump();
    EXPECT_FALSE(consent_held());
    EXPECT_FALSE(ingress->active->load());
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(aborts, 1);

    // A key save that the check then refuses has switched them off all the same.
    ingress = enable();
    EXPECT_EQ(save("sk-wrong-key").value,
              "OpenAI key verification returned HTTP 401. Existing key was not changed.");
    EXPECT_FALSE(consent_held());
    EXPECT_EQ(cancelled, 2);
    EXPECT_EQ(aborts, 2);
    EXPECT_FALSE(tg::CREDENTIAL_OPERATION.load());
    tg::task_poller::TASK().lock()->get().reset();
}

// A back-end switch with no server of ours recorded: state files an earlier
// server left mean its exit is unconfirmed, so the switch signals nothing,
// keeps the files and blocks further switches; a server record of ours is
// stopped and its files go.
TEST_F(ModelSettings, TheVulkanSwitchRefusesWhileAnEarlierServerIsUnaccounted) {
    auto paths = support::state::storage_paths();
    ASSERT_TRUE(paths) << paths.error();
    std::filesystem::create_directories(paths->runtime);
    const json vulkan{{"request", {{"enabled", true}}}};
    const std::string unsupported = "Vulkan option requires native-only Windows x64; ARM64 is unsupported";

    // A link to nothing is no state file.
    std::filesystem::create_symlink(home / "gone", paths->runtime / "llama-server.port");
    EXPECT_EQ(h->invoke("native_agent_select_windows_vulkan", vulkan).value, unsupported);
    EXPECT_FALSE(native_windows_vulkan::EXIT_UNCERTAIN.load());
    std::filesystem::remove(paths->runtime / "llama-server.port");

    for (const char* file : {"llama-server.pid", "llama-server.port"}) {
        test_support::write_file(paths->runtime / file, "4242\n");
        EXPECT_EQ(h->invoke("native_agent_select_windows_vulkan", vulkan).value,
                  "Previous runtime ownership is unconfirmed; inspect the previous process before backend switching. "
                  "No stored PID was signalled.")
            << file;
        EXPECT_TRUE(native_windows_vulkan::EXIT_UNCERTAIN.load()) << file;
        EXPECT_TRUE(std::filesystem::exists(paths->runtime / file)) << file;
        native_windows_vulkan::EXIT_UNCERTAIN.store(false);
        std::filesystem::remove(paths->runtime / file);
    }

    // Our own server's record: stopped, its state files removed, then the usual refusal.
    test_support::write_file(paths->runtime / "llama-server.pid", "4242\n");
    h->app().state<types::LocalRuntimeState>().running_process.lock()->get() =
        types::LocalRuntimeProcess{4242, 44244, "gemma4-e4b"};
    EXPECT_EQ(h->invoke("native_agent_select_windows_vulkan", vulkan).value, unsupported);
    EXPECT_FALSE(h->app().state<types::LocalRuntimeState>().running_process.lock()->get().has_value());
    EXPECT_FALSE(std::filesystem::exists(paths->runtime / "llama-server.pid"));
    EXPECT_FALSE(native_windows_vulkan::EXIT_UNCERTAIN.load());
    EXPECT_FALSE(na::SETTINGS_BUSY.load());
}
