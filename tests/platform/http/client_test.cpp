// The shared HTTP client against the fake update service on 127.0.0.1.
#include "platform/http/client.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/certificates.hpp"
#include "support/child_process.hpp"

namespace fs = std::filesystem;
namespace http = platform::http;
using nlohmann::json;

namespace {

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavlinor-http-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "served");
        cert_ = test_support::make_certificate(dir_, "server");
        other_ = test_support::make_certificate(dir_, "other");
        start(&cert_);
        write_file(dir_ / "served" / "ten", "0123456789");
    }
    void TearDown() override {
        stop();
        fs::remove_all(dir_);
    }
    void start(const test_support::Certificate* tls) {
        std::vector<std::string> args{"python3",
                                      std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_update_server/fake_update_server.py",
                                      "--dir", (dir_ / "served").string()};
        if (tls) args.insert(args.end(), {"--cert", tls->cert_pem.string(), "--key", tls->key_pem.string()});
        child_ = std::make_unique<test_support::ChildProcess>(std::move(args), std::vector<std::string>{}, true);
        port_ = test_support::read_port_line(*child_, "PORT ", "fake update server");
        child_->close_stdout();
    }
    void stop() {
        if (!child_) return;
        child_->close_stdin();
        child_->wait();
        child_.reset();
    }
    void behave(const json& b) { write_file(dir_ / "served" / "behaviour.json", b.dump()); }
    http::Request get(const std::string& path) {
        http::Request r;
        r.url = "https://127.0.0.1:" + std::to_string(port_) + path;
        r.pinned_der = cert_.der;
        return r;
    }

    fs::path dir_;
    test_support::Certificate cert_, other_;
    std::unique_ptr<test_support::ChildProcess> child_;
    int port_ = 0;
};

TEST_F(HttpClient, PinnedCertificateIsTheOnlyTrust) {
    auto ok = http::fetch(get("/ten"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->head.status, 200);
    EXPECT_EQ(ok->body, "0123456789");

    auto req = get("/ten");
    req.pinned_der = other_.der;
    auto refused = http::fetch(req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::Failure::transport);
    EXPECT_FALSE(refused.error().head_received);

    // The extra roots do not widen a pinned request, and a bad pin is refused before connecting.
    req.pinned_der = std::string("not a certificate");
    EXPECT_EQ(http::fetch(req).error().kind, http::Failure::bad_pin);
}

TEST_F(HttpClient, ExactResponseLimits) {
    struct Case {
        const char* name;
        json behaviour;
        std::size_t limit;
        bool accepted;
    };
    const Case cases[] = {
        {"exactly the limit", json::object(), 10, true},
        {"one byte over, declared", json::object(), 9, false},
        {"one byte over, undeclared", {{"no_length", true}}, 9, false},
        {"over in a later chunk", {{"no_length", true}, {"chunk", 4}}, 9, false},
        {"declared above the limit, nothing read", {{"length", 11}}, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        behave({{"/ten", c.behaviour}});
        auto req = get("/ten");
        req.max_response_bytes = c.limit;
        std::string seen;
        http::Handlers h;
        h.on_data = [&](std::string_view chunk) {
            seen.append(chunk);
            return base::ok();
        };
        auto r = http::perform(req, h);
        if (c.accepted) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(seen, "0123456789");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, http::Failure::too_large);
            EXPECT_LE(seen.size(), c.limit);
        }
    }
}

TEST_F(HttpClient, RequestBodyAboveItsLimitIsNeverSent) {
    auto req = get("/ten");
    req.method = "POST";
    req.body = std::string(11, 'x');
    req.max_request_bytes = 10;
    EXPECT_EQ(http::fetch(req).error().kind, http::Failure::request_too_large);
    EXPECT_FALSE(fs::exists(dir_ / "served" / "requests.log"));
}

TEST_F(HttpClient, HeadIsJudgedBeforeTheBody) {
    behave({{"/ten", {{"status", 404}}}});
    bool body_seen = false;
    http::Handlers h;
    h.on_head = [](const http::Head& head) -> Status {
        if (head.status != 200) return base::fail("status " + std::to_string(head.status) + " " + head.reason);
        return base::ok();
    };
    h.on_data = [&](std::string_view) {
        body_seen = true;
        return base::ok();
    };
    auto r = http::perform(get("/ten"), h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::Failure::refused);
    EXPECT_EQ(r.error().message, "status 404 Not Found");
    EXPECT_FALSE(body_seen);
}

TEST_F(HttpClient, RedirectsOnlyWhenAllowed) {
    behave({{"/moved", {{"redirect", "/ten"}}}});
    auto plain = http::fetch(get("/moved"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->head.status, 302);
    EXPECT_EQ(plain->head.values("location"), std::vector<std::string_view>{"/ten"});
    EXPECT_EQ(plain->body, "");

    auto req = get("/moved");
    req.follow_redirects = true;
    auto followed = http::fetch(req);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->head.status, 200);
    EXPECT_EQ(followed->body, "0123456789");
}

TEST_F(HttpClient, CancelAbortsASlowTransfer) {
    write_file(dir_ / "served" / "slow", std::string(1000, 's'));
    behave({{"/slow", {{"chunk", 10}, {"delay", 0.5}}}});
    std::atomic<bool> cancel{false};
    auto req = get("/slow");
    req.cancelled = [&] { return cancel.load(); };
    http::Handlers h;
    std::size_t received = 0;
    h.on_data = [&](std::string_view chunk) {
        received += chunk.size();
        cancel = true;  // after the first chunk
        return base::ok();
    };
    auto r = http::perform(req, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::Failure::cancelled);
    EXPECT_TRUE(r.error().head_received);
    EXPECT_LT(received, 1000u);

    // Cancelled before it starts: nothing is sent.
    fs::remove(dir_ / "served" / "requests.log");
    EXPECT_EQ(http::perform(req, {}).error().kind, http::Failure::cancelled);
    EXPECT_FALSE(fs::exists(dir_ / "served" / "requests.log"));
}

}  // namespace
