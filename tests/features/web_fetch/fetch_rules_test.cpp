#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "features/web_fetch/agent_web_fetch.hpp"
#include "support/wait.hpp"

namespace {

namespace wf = native_agent_web_fetch;
using nlohmann::json;
using namespace std::chrono_literals;

using test_support::wait_until;

TEST(FetchRules, PrepareRefusesOrNormalises) {
    std::string long_ok = "https://example.com/" + std::string(4096 - 20, 'a');
    ASSERT_EQ(long_ok.size(), 4096u);
    struct Case {
        json args;
        std::string expected;  // the serialisation, or the error message
        bool ok;
    };
    const Case cases[] = {
        {json::array({"https://example.com/"}), std::string("web_fetch requires url only"), false},
        {json("https://example.com/"), std::string("web_fetch requires url only"), false},
        {json::object(), std::string("web_fetch accepts only url; headers, cookies and authentication are prohibited"), false},
        {{{"url", "https://example.com/"}, {"headers", json::object()}}, std::string("web_fetch accepts only url; headers, cookies and authentication are prohibited"), false},
        {{{"link", "https://example.com/"}}, std::string("web_fetch needs a URL"), false},
        {{{"url", 5}}, std::string("web_fetch needs a URL"), false},
        {{{"url", long_ok}}, long_ok, true},
        {{{"url", long_ok + "a"}}, std::string("URL is too long"), false},
        {{{"url", "not a url"}}, std::string("Invalid URL"), false},
        {{{"url", "https://exa mple.com/"}}, std::string("Invalid URL"), false},
        {{{"url", "https://example.com:443/a?b=c"}}, "https://example.com/a?b=c", true},
        {{{"url", "https://example.com:8443/"}}, std::string("Only public HTTPS URLs on port 443 without credentials or fragments are supported"), false},
        {{{"url", "http://example.com/"}}, std::string("Only public HTTPS URLs on port 443 without credentials or fragments are supported"), false},
        {{{"url", "https://user@example.com/"}}, std::string("Only public HTTPS URLs on port 443 without credentials or fragments are supported"), false},
        {{{"url", "https://:secret@example.com/"}}, std::string("Only public HTTPS URLs on port 443 without credentials or fragments are supported"), false},
        {{{"url", "https://example.com/#"}}, std::string("Only public HTTPS URLs on port 443 without credentials or fragments are supported"), false},
        {{{"url", "mailto:a@example.com"}}, std::string("Only public HTTPS URLs on port 443 without credentials or fragments are supported"), false},
        {{{"url", "https://127.1/"}}, std::string("Nonpublic IP address blocked"), false},
        {{{"url", "https://0x7f000001/"}}, std::string("Nonpublic IP address blocked"), false},
        {{{"url", "https://[::1]/"}}, std::string("Nonpublic IP address blocked"), false},
        {{{"url", "https://[::ffff:8.8.8.8]/"}}, std::string("Nonpublic IP address blocked"), false},
        {{{"url", "https://192.0.2.10/"}}, std::string("Nonpublic IP address blocked"), false},
        {{{"url", "https://8.8.8.8/"}}, "https://8.8.8.8/", true},
        {{{"url", "https://[2606:4700::1111]/"}}, "https://[2606:4700::1111]/", true},
        {{{"url", "https://localhost/"}}, "https://localhost/", true},  // refused when its addresses are seen
    };
    for (const auto& c : cases) {
        auto p = wf::PreparedFetch::prepare(c.args);
        if (c.ok) {
            ASSERT_TRUE(p) << c.args.dump() << ": " << p.error();
            EXPECT_EQ(p->url().serialize(), c.expected);
        } else {
            ASSERT_FALSE(p) << c.args.dump();
            EXPECT_EQ(p.error(), c.expected) << c.args.dump();
        }
    }
}

TEST(FetchRules, ApprovalSummary) {
    auto p = wf::PreparedFetch::prepare({{"url", "https://Example.com:443/x"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->approval_summary().dump(),
              R"({"method":"GET","url":"https://example.com/x","warning":"Network request to this public HTTPS URL. )"
              R"(No browser cookies or authentication. Redirects are refused; returned text is untrusted."})");
}

TEST(FetchRules, PublicAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"8.8.8.8", true},        {"0.1.2.3", false},        {"10.1.1.1", false},       {"100.63.255.255", true},
        {"100.64.0.1", false},    {"100.127.255.255", false}, {"100.128.0.1", true},    {"127.0.0.1", false},
        {"169.254.1.1", false},   {"172.15.0.1", true},      {"172.16.0.1", false},     {"172.31.255.1", false},
        {"172.32.0.1", true},     {"192.0.1.1", false},      {"192.0.2.10", false},     {"192.1.0.1", true},
        {"192.2.3.4", false},     {"192.3.0.1", true},       {"192.88.99.1", false},    {"192.88.98.1", true},
        {"192.168.1.1", false},   {"198.17.0.1", true},      {"198.18.0.1", false},     {"198.19.255.1", false},
        {"198.51.100.7", false},  {"203.0.113.9", false},    {"203.0.114.9", true},     {"223.255.255.255", true},
        {"224.0.0.1", false},     {"255.255.255.255", false},
        {"2606:4700::1111", true}, {"::1", false},           {"::", false},             {"::ffff:8.8.8.8", false},
        {"64:ff9b::808:808", false}, {"fc00::1", false},     {"fe80::1", false},        {"ff02::1", false},
        {"2001:0:1::1", false},   {"2001:1ff::1", false},    {"2001:200::1", true},     {"2001:db8::1", false},
        {"2002::1", false},       {"3fff:fff::1", false},    {"3fff:1000::1", true},    {"4000::1", false},
    };
    for (auto [text, expected] : cases) {
        auto ip = wf::IpAddress::parse(text);
        ASSERT_TRUE(ip) << text;
        EXPECT_EQ(wf::is_public(*ip), expected) << text;
    }
}

TEST(FetchRules, CheckLooksAtCancelBeforeDeadline) {
    base::ScopedManualClock manual;
    std::atomic<bool> cancel{false};
    auto now = base::clock().mono();
    EXPECT_TRUE(wf::check(cancel, now + 1ms));
    EXPECT_EQ(wf::check(cancel, now).error(), "web_fetch timed out");
    cancel = true;
    EXPECT_EQ(wf::check(cancel, now).error(), "web_fetch cancelled");
    EXPECT_EQ(wf::check(cancel, now + 1h).error(), "web_fetch cancelled");
}

// A step that goes on only when the test lets it (or after 10 s, so that no
// thread waits for ever).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

TEST(FetchRules, OneLookupAtATimeEvenAfterTheFirstGaveUp) {
    auto gate = std::make_shared<Gate>();
    auto previous = wf::set_resolver([gate](const std::string&) -> Result<std::vector<wf::IpAddress>> {
        std::unique_lock l(gate->m);
        gate->cv.wait_for(l, 10s, [&] { return gate->open; });
        return std::vector<wf::IpAddress>(20, *wf::IpAddress::parse("8.8.8.8"));
    });
    std::atomic<bool> cancel{false};
    auto first = wf::resolve(cancel, base::clock().mono() + 60ms, "slow.example.com");
    EXPECT_EQ(first.error(), "web_fetch timed out");
    EXPECT_TRUE(wf::DNS_BUSY.load());
    auto second = wf::resolve(cancel, base::clock().mono() + 10s, "other.example.com");
    EXPECT_EQ(second.error(), "A prior DNS resolution is still pending; retry later");

    gate->release();
    ASSERT_TRUE(wait_until([] { return !wf::DNS_BUSY.load(); }));
    auto third = wf::resolve(cancel, base::clock().mono() + 10s, "other.example.com");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->size(), 17u);  // capped in resolver order
    ASSERT_TRUE(wait_until([] { return !wf::DNS_BUSY.load(); }));

    wf::set_resolver([](const std::string&) -> Result<std::vector<wf::IpAddress>> {
        return base::fail("resolver's own text");
    });
    EXPECT_EQ(wf::resolve(cancel, base::clock().mono() + 10s, "x.example.com").error(), "DNS lookup failed");
    ASSERT_TRUE(wait_until([] { return !wf::DNS_BUSY.load(); }));
    wf::set_resolver(previous);
}

TEST(FetchRules, BoundedStepIsNotStartedOrIsDiscarded) {
    std::atomic<bool> cancel{true};
    std::atomic<bool> started{false};
    auto r = wf::bounded<int>(cancel, base::clock().mono() + 10s, [&] {
        started = true;
        return 1;
    });
    EXPECT_EQ(r.error(), "web_fetch cancelled");
    EXPECT_FALSE(started.load());

    // Cancelled while the step is still running: its answer is never used.
    cancel = false;
    auto running = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        wait_until([&] { return running->load(); });
        cancel = true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<Gate>();
    auto late = wf::bounded<int>(cancel, base::clock().mono() + 10s, [finished, running, gate] {
        *running = true;
        std::unique_lock l(gate->m);
        gate->cv.wait_for(l, 10s, [&] { return gate->open; });
        *finished = true;
        return 7;
    });
    canceller.join();
    EXPECT_EQ(late.error(), "web_fetch cancelled");
    EXPECT_FALSE(finished->load());  // given up on without waiting for the step
    gate->release();

    cancel = false;
    EXPECT_EQ(wf::bounded<int>(cancel, base::clock().mono() + 10s, [] { return 3; }).value(), 3);
}

}  // namespace
