#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "features/local_runtime/api/coder.hpp"
#include "features/local_runtime/api/mac_gguf.hpp"
#include "features/local_runtime/api/warm_idle.hpp"
#include "features/providers/api/agent_provider.hpp"
#include "support/stand_in_model.hpp"
#include "support/wait.hpp"

namespace gguf = native_mac_gguf;
namespace fs = std::filesystem;

namespace {

// A fixture model file and its own pin table (the production pins are not used).
using test_support::kStandInModelText;
constexpr const char* kModelDigest = test_support::kStandInModelDigest;
const gguf::AssetSpec kTestAssets[] = {
    {"gemma4-e4b", "qwen3.5-4b-q4_k_m.gguf", 26, kModelDigest, "native-mac-gguf-experiment-v1",
     "runtime/llama-b9496/llama-server"},
    {"dazire-27d", "bonsai.gguf", 26, kModelDigest, "native-mac-bonsai-v1", "runtime/bin/llama-server"},
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

gguf::CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

class LocalServer : public ::testing::Test {
protected:
    fs::path vault;

    void SetUp() override {
        vault = fs::temp_directory_path() / ("tavlinor-gguf-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(vault);
        fs::create_directories(vault / "native-mac-gguf-experiment-v1");
        std::ofstream(vault / "native-mac-gguf-experiment-v1" / "qwen3.5-4b-q4_k_m.gguf") << kStandInModelText;
        gguf::use_asset_table(kTestAssets);
        test_support::use_stand_in_server(vault);
        ::unsetenv("TAVLINOR_FAKE_EXIT");
        ::unsetenv("TAVLINOR_FAKE_READY_DELAY_MS");
    }
    void TearDown() override {
        gguf::evict_parked();
        native_coder::stop();
        std::error_code ec;
        fs::remove_all(vault, ec);
    }
};

}  // namespace

TEST_F(LocalServer, IdentityFilesArePrivateAndRemovedOnDrop) {
    fs::path dir1, dir2;
    {
        auto a = native_vision_tls::Identity::create(vault);
        auto b = native_vision_tls::Identity::create(vault);
        ASSERT_TRUE(a && b);
        dir1 = a->dir();
        dir2 = b->dir();
        EXPECT_NE(dir1, dir2);
        EXPECT_NE(a->cert_der(), b->cert_der());
        EXPECT_EQ(fs::status(dir1).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(a->key_path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_NE(read(a->key_path()).find("BEGIN PRIVATE KEY"), std::string::npos);
        fs::remove(b->key_path());  // deleted by hand: dropping still succeeds
    }
    EXPECT_FALSE(fs::exists(dir1));
    EXPECT_FALSE(fs::exists(dir2));
    EXPECT_EQ(native_vision_tls::Identity::create(vault / "missing").error(), "Cannot create private TLS directory");
}

TEST_F(LocalServer, LaunchRefusalsComeBeforeAnythingIsTouched) {
    struct Case {
        std::string id;
        bool coder, cluster;
        platform::Profile profile;
        std::string error;
    } cases[] = {
        {"gemma4-e2b", false, false, platform::Profile::LinuxX64, "GGUF Metal supports only Standard and the coding model"},
        {"gemma4-e4b", false, false, platform::Profile::MacX64, "Experimental backend is not available or selected."},
        {"gemma4-e4b", false, true, platform::Profile::LinuxX64, "Experimental backend is not available or selected."},
        {"dazire-27d", true, false, platform::Profile::LinuxX64,
         "Model is below this device support policy; Mac Pro requires M2+ or M1 Pro/Max/Ultra, and 16 GiB RAM; actual "
         "speed remains unverified"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gguf::launch(c.id, vault, flag(), c.coder, c.cluster, c.profile).error(), c.error) << c.id;
    EXPECT_FALSE(fs::exists(vault / "args.json"));
}

TEST_F(LocalServer, VerificationFailuresAreReportedAsTheyStand) {
    const gguf::AssetSpec wrong_digest[] = {{"gemma4-e4b", "qwen3.5-4b-q4_k_m.gguf", 26, std::string(64, '0'),
                                             "native-mac-gguf-experiment-v1", "x"}};
    gguf::use_asset_table(wrong_digest);
    EXPECT_EQ(gguf::launch("gemma4-e4b", vault, flag(), false, false).error(),
              "Model asset SHA256 mismatch; refusing to activate it.");
    const gguf::AssetSpec wrong_size[] = {{"gemma4-e4b", "qwen3.5-4b-q4_k_m.gguf", 27, kModelDigest,
                                           "native-mac-gguf-experiment-v1", "x"}};
    gguf::use_asset_table(wrong_size);
    EXPECT_EQ(gguf::launch("gemma4-e4b", vault, flag(), false, false).error(),
              "Model asset size mismatch: expected 27, found 26.");
    EXPECT_FALSE(fs::exists(vault / "args.json"));
}

TEST_F(LocalServer, LaunchServesPinnedHttpsWithTheLaunchKey) {
    auto server = gguf::launch("gemma4-e4b", vault, flag(), false, false);
    ASSERT_TRUE(server.has_value()) << server.error();
    auto& s = **server;
    auto args = nlohmann::json::parse(read(vault / "args.json"));
    auto model = (vault / "native-mac-gguf-experiment-v1" / "qwen3.5-4b-q4_k_m.gguf").string();
    ASSERT_EQ(args.size(), 30u) << args.dump();
    EXPECT_EQ(args[0], "--host");
    EXPECT_EQ(args[3], std::to_string(s.port()));
    EXPECT_EQ(args[6], "--api-key-file");
    EXPECT_EQ(read(args[7].get<std::string>()), s.key());  // never on the command line
    EXPECT_EQ(fs::status(args[7].get<std::string>()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(nlohmann::json(std::vector<std::string>(args.begin() + 8, args.begin() + 26)),
              nlohmann::json({"-m", model, "-c", "16384", "-np", "1", "-b", "128", "-ub", "64", "-ngl", "99", "-ctk",
                              "f16", "-ctv", "f16", "--cache-ram", "128"}));
    EXPECT_EQ(args[26], "--ssl-key-file");
    EXPECT_EQ(args[28], "--ssl-cert-file");
    EXPECT_EQ(args[1], "127.0.0.1");
    EXPECT_EQ(args[5], "gemma4-e4b");

    EXPECT_EQ(s.endpoint_for_slot(1, flag()).error(), "The local text slot is not configured");
    auto endpoint = s.endpoint_for_slot(0, flag());
    ASSERT_TRUE(endpoint.has_value());

    native_agent_provider::CallParams p;
    p.endpoint = "https://127.0.0.1:" + std::to_string(endpoint->port) + "/v1/chat/completions";
    p.model = "gemma4-e4b";
    p.messages = {nlohmann::json{{"role", "user"}, {"content", "hi"}}};
    p.server_key = endpoint->key;
    p.pinned_der = endpoint->certificate;
    p.cancel = flag();
    p.slot = 0;
    p.loopback = true;
    auto r = native_agent_provider::complete_native_slot(p);
    ASSERT_TRUE(r.has_value()) << r.error();
    p.server_key = "wrong";
    EXPECT_EQ(native_agent_provider::complete_native_slot(p).error(),
              "Native model returned HTTP 401; response body withheld.");
    p.server_key = endpoint->key;
    p.slot = 1;  // the server has one slot
    EXPECT_EQ(native_agent_provider::complete_native_slot(p).error(),
              "Native model returned HTTP 400; response body withheld.");

    pid_t pid = s.pid();
    auto identity_dir = fs::path(args[29].get<std::string>()).parent_path();
    server->reset();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(fs::exists(identity_dir));
}

TEST_F(LocalServer, ExitBeforeReadinessAndCancellation) {
    ::setenv("TAVLINOR_FAKE_EXIT", "at-start", 1);
    EXPECT_EQ(gguf::launch("gemma4-e4b", vault, flag(), false, false).error(),
              "Experimental server exited before readiness. Metal/Gemma inference compatibility is unverified.");
    ::unsetenv("TAVLINOR_FAKE_EXIT");

    ::setenv("TAVLINOR_FAKE_READY_DELAY_MS", "600000", 1);
    auto cancel = flag();
    // Cancel once the server has started (it records its arguments first), waiting at most 10 s.
    const fs::path started = vault / "args.json";
    fs::remove(started);
    std::thread t([cancel, started] {
        test_support::wait_until([&] { return fs::exists(started); });
        cancel->store(true);
    });
    EXPECT_EQ(gguf::launch("gemma4-e4b", vault, cancel, false, false).error(), "Experimental backend operation cancelled.");
    t.join();
    // The identity folders of both launches are gone with their servers.
    for (auto& e : fs::directory_iterator(vault))
        EXPECT_EQ(e.path().filename().string().rfind("native-vision-tls-", 0), std::string::npos) << e.path();
}

TEST_F(LocalServer, TextServerIsReusedWhileAlive) {
    std::atomic<bool> installing{true};
    EXPECT_EQ(gguf::text_server(vault, &installing, "gemma4-e4b", flag()).error(), "Model installation is still running.");
    installing = false;
    auto first = gguf::text_server(vault, &installing, "gemma4-e4b", flag());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(first->warm);
    auto second = gguf::text_server(vault, &installing, "gemma4-e4b", flag());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->warm);
    EXPECT_EQ(first->server, second->server);
    EXPECT_EQ(gguf::acquire_text_slot(8).error(), "Invalid local text slot");
}

TEST_F(LocalServer, CodingServerIsSharedAndStopsAfterIdleTime) {
    fs::create_directories(vault / "native-mac-bonsai-v1");
    std::ofstream(vault / "native-mac-bonsai-v1" / "bonsai.gguf") << kStandInModelText;
    base::ScopedManualClock manual;
    // Launch polls readiness on the clock: keep time moving until it is done.
    std::atomic<bool> launched{false};
    std::thread ticker([&] {
        while (!launched) {
            manual->advance(std::chrono::milliseconds(200));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto held = native_coder::endpoint(vault, flag(), {}, platform::Profile::MacArm64);
    launched = true;
    ticker.join();
    ASSERT_TRUE(held.has_value()) << held.error();
    auto args = nlohmann::json::parse(read(vault / "args.json"));
    EXPECT_NE(args.dump().find(R"("-np","2","-kvu")"), std::string::npos) << args.dump();
    EXPECT_EQ(native_coder::in_use().load(), 1u);
    auto again = native_coder::endpoint(vault, flag(), {}, platform::Profile::MacArm64);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->port, held->port);  // reused, not launched again
    again = base::fail("dropped");

    // While an endpoint is held, idle time does not stop the server.
    ASSERT_TRUE(manual->wait_for_waiters(1));
    manual->advance(std::chrono::seconds(301));
    ASSERT_TRUE(manual->wait_for_waiters(1));
    EXPECT_TRUE(native_coder::running());
    held = base::fail("dropped");
    EXPECT_EQ(native_coder::in_use().load(), 0u);
    manual->advance(std::chrono::seconds(301));
    EXPECT_TRUE(test_support::wait_until([] { return !native_coder::running(); })) << "still running after 10 s";
}

TEST_F(LocalServer, IdleCheckReleasesTheParkedTextServerAfterTenMinutes) {
    base::ScopedManualClock manual;
    std::atomic<bool> started{false};
    std::thread ticker([&] {
        while (!started) {
            manual->advance(std::chrono::milliseconds(200));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto text = gguf::text_server(vault, nullptr, "gemma4-e4b", flag());
    started = true;
    ticker.join();
    ASSERT_TRUE(text.has_value()) << text.error();
    pid_t pid = (**text->server->lock())->pid();
    text->server.reset();  // only the parked slot holds it now
    {
        auto mark = native_warm_idle::busy();
        manual->advance(std::chrono::hours(1));
        native_warm_idle::idle_check();  // a call in progress keeps everything warm
        EXPECT_FALSE(process_gone(pid));
    }
    manual->advance(std::chrono::seconds(599));
    native_warm_idle::idle_check();
    EXPECT_FALSE(process_gone(pid));
    manual->advance(std::chrono::seconds(1));
    native_warm_idle::idle_check();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(native_warm_idle::last_use().has_value());
}
