#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>

#include "features/providers/fake_servers.hpp"
#include "features/providers/api/agent_provider.hpp"

namespace nap = native_agent_provider;
using nap::Json;
using test_support::FakeChatServer;

namespace {

std::vector<Json> user(const std::string& text) { return {Json{{"role", "user"}, {"content", text}}}; }

nap::CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

nap::CallParams loopback_call(const FakeChatServer& s, std::vector<Json> messages = user("hi")) {
    nap::CallParams p;
    p.endpoint = s.url();
    p.model = "gemma4-e4b";
    p.messages = std::move(messages);
    p.server_key = "server-key";
    p.cancel = flag();
    p.loopback = true;
    return p;
}

const Json kFinal = Json{{"type", "final"}, {"text", "ok"}};

class Transport : public ::testing::Test {
protected:
    std::filesystem::path dir = test_support::temp_dir("transport");
    void TearDown() override { std::filesystem::remove_all(dir); }
};

}  // namespace

TEST_F(Transport, RequestBodiesAreExact) {
    FakeChatServer s(dir, {{"default", {{"directive", kFinal}}}});
    auto r = nap::complete_native(s.url(), "gpt-5", user("hi"), flag(), "sk-test");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, kFinal);

    auto p = loopback_call(s);
    p.slot = 3;
    ASSERT_TRUE(nap::complete_native_slot(p).has_value());

    auto log = s.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["body"],
              R"({"max_completion_tokens":2048,"messages":[{"content":"hi","role":"user"}],"model":"gpt-5",)"
              R"("response_format":{"type":"json_object"},"store":false,"stream":false})");
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer sk-test");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_FALSE(log[0]["headers"].contains("accept"));
    EXPECT_EQ(log[1]["body"],
              R"({"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"id_slot":3,"max_tokens":2048,)"
              R"("messages":[{"content":"hi","role":"user"}],"model":"gemma4-e4b","stream":false,"temperature":0})");
    EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer server-key");
}

TEST_F(Transport, RequestByteLimitIsCheckedBeforeConnecting) {
    FakeChatServer s(dir, {{"default", {{"directive", kFinal}}}});
    auto p = loopback_call(s, user(""));
    std::size_t empty = nap::request_body(p)->size();
    p.messages = user(std::string(524'288 - empty, 'a'));
    ASSERT_EQ(nap::request_body(p)->size(), 524'288u);
    EXPECT_TRUE(nap::complete_native_slot(p).has_value());
    p.messages = user(std::string(524'288 - empty + 1, 'a'));
    EXPECT_EQ(nap::complete_native_slot(p).error(), "Native agent serialized request exceeds the byte limit.");
    EXPECT_EQ(s.requests().size(), 1u);
}

TEST_F(Transport, ImagesOnlyForTheCloudImageModel) {
    FakeChatServer s(dir);
    std::vector<Json> image{Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "x"}}})}}};
    const std::string text_only =
        "Selected native provider supports text only; no fallback or image transmission occurred";
    EXPECT_EQ(nap::complete_native_slot(loopback_call(s, image)).error(), text_only);
    EXPECT_EQ(nap::complete_native(s.url(), "gpt-5", image, flag(), "k").error(), text_only);
    // gpt-5.4-mini reaches the image rules themselves.
    EXPECT_EQ(nap::complete_native(s.url(), "gpt-5.4-mini", image, flag(), "k").error(),
              "Image content must contain one text block and one or two PNG blocks");
    EXPECT_TRUE(s.requests().empty());
}

TEST_F(Transport, StatusAndSizeFailures) {
    FakeChatServer s(dir);
    struct Case {
        Json reply;
        std::string error;
    } cases[] = {
        {{{"status", 500}, {"body", "secret server detail"}}, "Native model returned HTTP 500; response body withheld."},
        {{{"status", 302}, {"location", s.url("/elsewhere")}, {"directive", kFinal}},
         "Native model returned HTTP 302; response body withheld."},
        {{{"body_size", 1000}, {"content_length", 524289}}, "Native model response exceeds the byte limit."},
        {{{"body_size", 524289}, {"no_content_length", true}}, "Native model response exceeds the byte limit."},
        {{{"body_size", 524288}}, "Native model response has no choices."},  // exactly the limit is read
        {{{"body", "{\"choices\": [], truncated"}}, "Native model response was not valid JSON."},
    };
    for (const auto& c : cases) {
        s.set_script({{"default", c.reply}});
        auto r = nap::complete_native_slot(loopback_call(s));
        ASSERT_FALSE(r.has_value()) << c.reply.dump().substr(0, 200);
        EXPECT_EQ(r.error(), c.error) << c.reply.dump().substr(0, 200);
    }
    EXPECT_EQ(s.requests().size(), std::size(cases));  // the redirect was not followed
}

TEST_F(Transport, ConnectionRefusedAndCancelledBeforeSending) {
    nap::CallParams p;
    p.endpoint = "http://127.0.0.1:1/v1/chat/completions";
    p.model = "gemma4-e4b";
    p.messages = user("hi");
    p.cancel = flag();
    p.loopback = true;
    EXPECT_EQ(nap::complete_native_slot(p).error(), "Native model connection failed or timed out.");

    FakeChatServer s(dir);
    auto q = loopback_call(s);
    q.cancel->store(true);
    EXPECT_EQ(nap::complete_native_slot(q).error(), "Native agent request cancelled.");
    EXPECT_TRUE(s.requests().empty());
}

TEST_F(Transport, DeltasArriveBeforeTheEndAndCancelAbortsTheStream) {
    // The stream never ends; the sink sees the whole answer and cancels.
    FakeChatServer s(dir, {{"default", {{"content", "Hello there"}, {"chunk_size", 3}, {"chunk_delay_ms", 20},
                                        {"done", false}, {"hang", true}}}});
    auto p = loopback_call(s);
    std::vector<std::string> seen;
    p.delta_sink = [&](const std::string& text) {
        seen.push_back(text);
        if (text == "Hello there") p.cancel->store(true);
    };
    auto r = nap::complete_native_slot(p);
    EXPECT_EQ(r.error(), "Native agent request cancelled.");
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "Hel");
    EXPECT_EQ(seen.back(), "Hello there");
    EXPECT_NE(s.requests()[0]["body"].get<std::string>().find("\"stream\":true"), std::string::npos);
}

TEST_F(Transport, CancelFromAnotherThreadWhileWaiting) {
    FakeChatServer s(dir, {{"default", {{"delay_ms", 30000}}}});
    auto p = loopback_call(s);
    // Cancel once the server has the request in hand (it logs before its delay), bounded.
    std::thread canceller([&s, flag = p.cancel] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                if (!s.requests().empty()) break;
            } catch (const std::exception&) {  // a line still being written
            }
            std::this_thread::yield();
        }
        flag->store(true);
    });
    EXPECT_EQ(nap::complete_native_slot(p).error(), "Native agent request cancelled.");
    canceller.join();
}

TEST_F(Transport, StreamedReplyBecomesOneDirective) {
    FakeChatServer s(dir, {{"default", {{"directive", kFinal}, {"reasoning", "thinking"}, {"chunk_size", 4}}}});
    auto p = loopback_call(s);
    std::vector<std::string> seen;
    p.delta_sink = [&](const std::string& text) { seen.push_back(text); };
    auto r = nap::complete_native_slot(p);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, kFinal);
    EXPECT_EQ(seen.back(), kFinal.dump());
}

TEST_F(Transport, PinnedCertificateIsTheOnlyTrustRoot) {
    auto good = test_support::make_certificate(dir, "good");
    auto other = test_support::make_certificate(dir, "other");
    FakeChatServer s(dir, {{"default", {{"directive", kFinal}}}}, &good);
    auto p = loopback_call(s);
    p.pinned_der = good.der;
    auto r = nap::complete_native_slot(p);
    ASSERT_TRUE(r.has_value()) << r.error();

    p.pinned_der = other.der;
    EXPECT_EQ(nap::complete_native_slot(p).error(), "Native model connection failed or timed out.");
    p.pinned_der = "not a certificate";
    EXPECT_EQ(nap::complete_native_slot(p).error(), "Invalid pinned server certificate");
    // Without a pin the system roots do not know the self-signed certificate.
    p.pinned_der.reset();
    EXPECT_EQ(nap::complete_native_slot(p).error(), "Native model connection failed or timed out.");
    EXPECT_EQ(s.requests().size(), 1u);
}

TEST_F(Transport, FakeServerRulesChooseReplies) {
    auto final_of = [](const char* t) { return Json{{"type", "final"}, {"text", t}}; };
    FakeChatServer s(dir, {{"rules", Json::array({
                                         {{"when", {{"body_contains", "alpha"}}}, {"reply", {{"directive", final_of("A")}}}},
                                         {{"when", {{"header", {{"authorization", "Bearer other"}}}}},
                                          {"reply", {{"status", 403}}}},
                                         {{"when", {{"model", "gemma4-e4b"}}},
                                          {"replies", Json::array({{{"directive", final_of("1")}}, {{"directive", final_of("2")}}})}},
                                     })},
                           {"default", {{"directive", final_of("default")}}}});
    auto call = [&](const std::string& text, const std::string& key = "server-key", const std::string& model = "gemma4-e4b") {
        auto p = loopback_call(s, user(text));
        p.server_key = key;
        p.model = model;
        return nap::complete_native_slot(p);
    };
    EXPECT_EQ(*call("alpha"), final_of("A"));
    EXPECT_EQ(call("x", "other").error(), "Native model returned HTTP 403; response body withheld.");
    EXPECT_EQ(*call("x"), final_of("1"));
    EXPECT_EQ(*call("x"), final_of("2"));
    EXPECT_EQ(*call("x"), final_of("2"));  // the last reply repeats
    EXPECT_EQ(*call("x", "server-key", "dazire-27d"), final_of("default"));
}
