#include <gtest/gtest.h>

#include <cstdlib>

#include "features/providers/fake_servers.hpp"
#include "platform/endpoints.hpp"
#include "features/providers/api/agent_provider.hpp"

namespace ep = platform::endpoints;
using nlohmann::json;

namespace {

struct EnvGuard {
    ~EnvGuard() {
        ::unsetenv("TAVLINOR_ENDPOINTS");
        ::unsetenv("TAVLINOR_EXTRA_CA");
    }
};

}  // namespace

TEST(Endpoints, OverrideFileAndLoopbackRule) {
    EnvGuard guard;
    auto dir = test_support::temp_dir("endpoints");
    EXPECT_EQ(*ep::base_url("openai", "https://api.openai.com"), "https://api.openai.com");
    test_support::write_file(dir / "map.json",
                             json{{"openai", "http://127.0.0.1:5000/"}, {"github", "http://example.com"}}.dump());
    ::setenv("TAVLINOR_ENDPOINTS", (dir / "map.json").c_str(), 1);
    EXPECT_EQ(*ep::base_url("openai", "https://api.openai.com"), "http://127.0.0.1:5000");
    EXPECT_FALSE(ep::base_url("github", "https://api.github.com").has_value());
    EXPECT_EQ(*ep::base_url("telegram", "https://api.telegram.org"), "https://api.telegram.org");
    // The fingerprint of a cloud binding names the endpoint actually used.
    EXPECT_NE(native_agent_provider::provider_identity("gpt-5", std::string("k"), false)
                  .find("http://127.0.0.1:5000/v1/chat/completions"),
              std::string::npos);
    EXPECT_TRUE(ep::is_loopback_url("https://[::1]:8/x"));
    EXPECT_FALSE(ep::is_loopback_url("https://127.0.0.1.example.com/"));
    std::filesystem::remove_all(dir);
}

TEST(Endpoints, ExtraRootsAreTrustedBesideTheSystemOnes) {
    EnvGuard guard;
    auto dir = test_support::temp_dir("extra-ca");
    auto cert = test_support::make_certificate(dir, "cloud");
    test_support::FakeChatServer cloud(dir / "server", json{{"default", {{"directive", {{"type", "final"}, {"text", "x"}}}}}},
                                       &cert);
    auto call = [&] {
        return native_agent_provider::complete_native(cloud.url(), "gpt-5",
                                                      {json{{"role", "user"}, {"content", "hi"}}},
                                                      std::make_shared<std::atomic<bool>>(false), "sk");
    };
    EXPECT_EQ(call().error(), "Native model connection failed or timed out.");
    ::setenv("TAVLINOR_EXTRA_CA", cert.cert_pem.c_str(), 1);
    auto r = call();
    EXPECT_TRUE(r.has_value()) << r.error();
    std::filesystem::remove_all(dir);
}
