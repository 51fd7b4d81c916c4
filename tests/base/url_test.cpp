#include "base/url.hpp"

#include <gtest/gtest.h>

namespace {

// Hosts, ports, user info and paths as browsers read them.
TEST(Url, SerialisesLikeABrowser) {
    struct Case {
        const char* input;
        const char* expected;  // nullptr: not an absolute URL
    };
    const Case cases[] = {
        {"https://Example.COM:443/a/b?x=1", "https://example.com/a/b?x=1"},
        {"HTTPS://example.com", "https://example.com/"},
        {"  https://example.com/\t\n  ", "https://example.com/"},
        {"https://example.com:8443/", "https://example.com:8443/"},
        {"https://127.1/", "https://127.0.0.1/"},
        {"https://0x7f000001/", "https://127.0.0.1/"},
        {"https://0177.0.0.1/", "https://127.0.0.1/"},
        {"https://2130706433/", "https://127.0.0.1/"},
        {"https://256.0.0.1/", nullptr},
        {"https://1.2.3.4.5/", nullptr},
        {"https://[::1]/", "https://[::1]/"},
        {"https://[::FFFF:8.8.8.8]/", "https://[::ffff:808:808]/"},
        {"https://[2606:4700:0:0:0:0:0:1111]/", "https://[2606:4700::1111]/"},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        {"https://[::1/", nullptr},
        {"https://user:pw@example.com/", "https://user:pw@example.com/"},
        {"https://:pw@example.com/", "https://:pw@example.com/"},
        {"https://example.com/#", "https://example.com/#"},
        {"https://example.com/a/./b/../c", "https://example.com/a/c"},
        {"https://example.com/a/%2e%2E/c", "https://example.com/c"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
        {"https://example.com/?q='x'", "https://example.com/?q=%27x%27"},
        {"https://example.com/\xc3\xa9", "https://example.com/%C3%A9"},
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://exa mple.com/", nullptr},
        {"https://", nullptr},
        {"https://example.com:99999/", nullptr},
        {"https://example.com:12a/", nullptr},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        // User info stays percent-encoded; an empty host after it is no URL.
        {"https://us%40er:p%3Aw@example.com/", "https://us%40er:p%3Aw@example.com/"},
        {"https://user@:443/", nullptr},
        {"http://a:b@[::1]:8080/x", "http://a:b@[::1]:8080/x"},
        // Default ports of each special scheme.
        {"http://example.com:80/", "http://example.com/"},
        {"ws://example.com:80/", "ws://example.com/"},
        {"wss://example.com:443/", "wss://example.com/"},
        {"http://example.com:443/", "http://example.com:443/"},
        {"https://example.com:0443/", "https://example.com/"},
        {"https://[::1]:443/", "https://[::1]/"},
        // Trailing dots are kept (a different name to a certificate check).
        {"https://example.com./", "https://example.com./"},
        {"https://EXAMPLE.com.:443/a", "https://example.com./a"},
        {"https://127.0.0.1./", "https://127.0.0.1/"},
        {"https://example..com/", "https://example..com/"},
        // Non-ASCII names become their xn-- form (UTS #46, non-transitional);
        // the xn-- form itself is the same host.
        {"https://b\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/"},
        {"https://B\xc3\x9c" "CHER.example/", "https://xn--bcher-kva.example/"},
        {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
        {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
        {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
        {"https://fa\xc3\x9f.de/", "https://xn--fa-hia.de/"},
        {"https://example\xe3\x80\x82" "com/", "https://example.com/"},
        {"https://\xef\xbd\x85xample.com/", "https://example.com/"},
        {"https://a\xe2\x80\x8d.example/", nullptr},  // a joiner out of context
        {"https://b%FCcher.example/", nullptr},          // not UTF-8
        {"https://xn--a.example/", nullptr},             // not valid punycode
        {"https://ex%ample.com/", nullptr},
        {"example.com/page", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto url = base::url::parse(c.input);
        if (!c.expected) {
            EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->serialize();
        } else {
            ASSERT_TRUE(url.has_value()) << c.input;
            EXPECT_EQ(url->serialize(), c.expected) << c.input;
        }
    }
}

TEST(Url, PortsAndParts) {
    auto url = base::url::parse("https://example.com:443/p?q#f");
    ASSERT_TRUE(url);
    EXPECT_FALSE(url->port);
    EXPECT_EQ(url->effective_port(), 443u);
    EXPECT_EQ(url->serialize_without_query(), "https://example.com/p");
    EXPECT_EQ(url->query, "q");
    EXPECT_EQ(url->fragment, "f");
    EXPECT_EQ(base::url::parse("http://example.com/")->effective_port(), 80u);
}

TEST(Url, FormEncoding) {
    EXPECT_EQ(base::url::form_serialize({{"q", "a b&c=d/é*~"}}), "q=a+b%26c%3Dd%2F%C3%A9*%7E");
    auto pairs = base::url::form_parse("a=1&&uddg=https%3A%2F%2Fx.org%2F%3Fy%3D1+2&b&uddg=second");
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[1].first, "uddg");
    EXPECT_EQ(pairs[1].second, "https://x.org/?y=1 2");
    EXPECT_EQ(pairs[2].first, "b");
    EXPECT_EQ(pairs[2].second, "");
}

}  // namespace
