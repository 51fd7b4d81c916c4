#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstdlib>

#include "features/providers/fake_servers.hpp"
#include "features/local_runtime/api/mac_gguf.hpp"
#include "features/providers/api/agent_provider_infer.hpp"
#include "core/vault/state.hpp"
#include "support/stand_in_model.hpp"

namespace nap = native_agent_provider;
using nlohmann::json;

namespace {

const json kFinal{{"type", "final"}, {"text", "done"}};

class Inference : public ::testing::Test {
protected:
    std::filesystem::path data = test_support::temp_dir("infer");
    types::StoragePaths paths = *support::state::storage_paths_in(data);

    void SetUp() override {
        test_support::install_stand_in_model(paths.root);
        test_support::use_stand_in_server(data);
        test_support::write_file(data / "script.json",
                                 json{{"default", {{"directive", kFinal}, {"chunk_size", 5}}}}.dump());
    }
    void TearDown() override {
        native_mac_gguf::evict_parked();
        std::filesystem::remove_all(data);
    }

    nap::InferenceRequest request(std::vector<json> messages = {json{{"role", "user"}, {"content", "hi"}}}) {
        nap::InferenceRequest r;
        r.paths = paths;
        r.messages = std::move(messages);
        r.cancel = std::make_shared<std::atomic<bool>>(false);
        return r;
    }
};

class FakeVision : public native_local_vision::Server {
public:
    FakeVision(int port, std::string der) : port_(static_cast<std::uint16_t>(port)), der_(std::move(der)) {}
    const std::string& key() const override { return key_; }
    std::uint16_t port() const override { return port_; }
    const std::string& certificate() const override { return der_; }
    Status check_alive(const std::shared_ptr<std::atomic<bool>>&) override { return {}; }

private:
    std::string key_ = "vision-key";
    std::uint16_t port_;
    std::string der_;
};

}  // namespace

TEST_F(Inference, HelperLaneSendsTheStandardModelWithoutReadingTheSelection) {
    auto cert = test_support::make_certificate(data, "helper");
    test_support::FakeChatServer helper(data / "helper", json{{"default", {{"directive", kFinal}}}}, &cert);
    nap::NativeProviderSession session;
    session.helper_lane = nap::HelperLane{static_cast<std::uint16_t>(helper.port()), "lane-key", cert.der};
    auto image = request({json{{"role", "user"}, {"content", json::array()}}});
    EXPECT_EQ(nap::infer_native_agent_selected(image, session).error(), "Helper Macs read text only.");
    EXPECT_FALSE(std::filesystem::exists(paths.settings_file));  // no model state was built

    auto r = nap::infer_native_agent_selected(request(), session);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto log = helper.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(json::parse(log[0]["body"].get<std::string>())["model"], "gemma4-e4b");
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer lane-key");
}

TEST_F(Inference, RefusalsBeforeAnythingIsSent) {
    nap::NativeProviderSession session;
    auto r = request();
    r.expected_model = "gemma4-e4b ";
    EXPECT_EQ(nap::infer_native_agent_selected(r, session).error(),
              "Selected model differs from the host run policy; no model request was sent");
    r = request();
    r.expected_provider = nap::provider_fingerprint("gemma4-e4b", std::nullopt, false);
    EXPECT_EQ(nap::infer_native_agent_selected(r, session).error(),
              "Scheduled provider configuration changed; no model request was sent");
    auto png = request({json{{"role", "user"}, {"content", json::array({json{{"type", "text"}, {"text", "x"}}})}}});
    EXPECT_EQ(nap::infer_native_agent_selected(png, session).error(),
              "Local PNG is unsupported on this backend; no API fallback occurred");
    r = request();
    r.profile = platform::Profile::MacX64;
    EXPECT_EQ(nap::infer_native_agent_selected(r, session).error(), "Local models need an Apple Silicon Mac or Windows.");
    session.coding_model = true;  // no big-model fallback: the coding model's own refusal
    EXPECT_EQ(nap::infer_native_agent_selected(request(), session).error().rfind("Model is below this device", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(data / "args.json"));  // no server was started
}

TEST_F(Inference, LocalTextCallStreamsMeasuresAndReusesTheServer) {
    nap::NativeProviderSession session;
    std::vector<std::string> seen;
    session.delta_sink = [&](const std::string& t) { seen.push_back(t); };
    session.text_slot = 0;
    auto r = request();
    // A binding made the way runs make them is accepted by the check.
    r.expected_provider = nap::bound_provider_fingerprint("gemma4-e4b", std::nullopt);
    auto first = nap::infer_native_agent_selected(r, session);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, kFinal);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), std::string("\0warming", 8));
    EXPECT_EQ(seen.back(), kFinal.dump());
    json record = ***nap::last_gguf_call().lock();
    EXPECT_EQ(record["warmServer"], false);
    EXPECT_EQ(record["ok"], true);
    EXPECT_EQ(record["slot"], 0);
    EXPECT_TRUE(record["firstTokenMs"].is_number());

    auto log = test_support::read_file(data / "log.jsonl");
    EXPECT_NE(log.find(R"(\"id_slot\":0)"), std::string::npos);
    EXPECT_NE(log.find(R"(\"stream\":true)"), std::string::npos);

    // The big-model session whose coding model cannot start goes the ordinary way.
    session.coding_model = true;
    session.big_model = true;
    auto second = nap::infer_native_agent_selected(request(), session);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(nap::big_failed().load());
    EXPECT_EQ((***nap::last_gguf_call().lock())["warmServer"], true);

    // The failure mark cleared by another call between the failure and the
    // second pass never turns into an error without text: the second pass
    // goes past the coding model whatever the mark holds by then.
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop.load()) nap::big_failed().store(false);
    });
    for (int i = 0; i < 20; ++i) {
        auto again = nap::infer_native_agent_selected(request(), session);
        EXPECT_TRUE(again.has_value()) << "error \"" << again.error() << "\"";
    }
    stop = true;
    clearer.join();
    nap::big_failed().store(false);

    nap::NativeProviderSession bad;
    bad.text_slot = 8;
    EXPECT_EQ(nap::infer_native_agent_selected(request(), bad).error(), "Invalid local text slot");
}

TEST_F(Inference, VisionServerCallIsPinnedAndBudgeted) {
    auto cert = test_support::make_certificate(data, "vision");
    test_support::FakeChatServer vision(data / "vision", json{{"default", {{"directive", kFinal}}}}, &cert);
    nap::NativeProviderSession session;
    session.vision_server = std::make_shared<FakeVision>(vision.port(), cert.der);
    std::vector<json> five(5, json{{"role", "user"}, {"content", std::string(1100, 'a')}});
    EXPECT_EQ(nap::infer_native_agent_selected(request(five), session).error(),
              "The request and chat history exceed this model's context limit. Shorten the request or start a new "
              "chat. No messages were silently cut.");
    auto r = nap::infer_native_agent_selected(request(), session);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto log = vision.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer vision-key");
}
