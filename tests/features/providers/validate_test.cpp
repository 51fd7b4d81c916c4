#include <gtest/gtest.h>

#include "features/providers/api/agent_provider.hpp"

namespace nap = native_agent_provider;
using nap::Json;

namespace {

std::string b64(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
    }
    return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kPrefix = "data:image/png;base64,";

Json text(const std::string& role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }
Json image_block(const std::string& url, const std::string& detail = "low") {
    return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}, {"detail", detail}}}};
}
Json image_message(std::vector<Json> blocks, const std::string& role = "user") {
    Json content = Json::array({Json{{"type", "text"}, {"text", "look"}}});
    for (auto& b : blocks) content.push_back(b);
    return Json{{"role", role}, {"content", content}};
}
// A PNG data URL of exactly `len` bytes, prefix included.
std::string png_url_of_length(std::size_t len) {
    std::size_t payload = (len - kPrefix.size()) / 4 * 3;
    std::string url = kPrefix + b64(kPng + std::string(payload - kPng.size(), 'x'));
    EXPECT_EQ(url.size(), len);
    return url;
}

}  // namespace

TEST(ValidateMessages, Refusals) {
    const std::string url = kPrefix + b64(kPng);
    std::vector<Json> ok96(96, text("user", "x"));
    struct Case {
        std::vector<Json> messages;
        bool images;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{}, true, "Native agent message count exceeds the supported limit."},
        {std::vector<Json>(97, text("user", "x")), true, "Native agent message count exceeds the supported limit."},
        {ok96, true, nullptr},
        {{Json{{"role", "user"}, {"content", "x"}, {"name", "n"}}}, true,
         "Native agent message fields must be role and content only."},
        {{text("tool", "x")}, true, "Native agent supports text system/user/assistant messages only."},
        {{text("user", std::string(262144, 'a')), text("assistant", std::string(262144, 'a'))}, false, nullptr},
        {{text("user", std::string(262144, 'a')), text("assistant", std::string(262145, 'a'))}, false,
         "Native agent input exceeds the byte limit."},
        {{Json{{"role", "tool"}, {"content", 5}}}, false,
         "Native agent supports text system/user/assistant messages only."},
        {{Json{{"role", "system"}, {"content", 5}}}, false,
         "Selected native provider supports text only; no fallback or image transmission occurred"},
        {{image_message({image_block(url)}), image_message({image_block(url)})}, true,
         "Images may appear only in one current user message"},
        {{image_message({image_block(url)}, "assistant")}, true, "Only the current user can supply an image"},
        {{image_message({})}, true, "Image content must contain one text block and one or two PNG blocks"},
        {{image_message({image_block(url), image_block(url), image_block(url)})}, true,
         "Image content must contain one text block and one or two PNG blocks"},
        {{Json{{"role", "user"}, {"content", Json::array({Json{{"type", "image_url"}, {"text", "x"}}, image_block(url)})}}},
         true, "Invalid image text block"},
        {{Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", 1}}, image_block(url)})}}},
         true, "Invalid image text"},
        {{image_message({Json{{"type", "image_url"}, {"image_url", 1}, {"x", 1}}})}, true, "Invalid PNG block"},
        {{image_message({image_block(url, "high")})}, true, "Invalid image URL fields"},
        {{image_message({Json{{"type", "image_url"}, {"image_url", Json{{"detail", "low"}, {"uri", url}}}}})}, true,
         "PNG URI exceeds limit"},
        {{image_message({image_block("https://example.com/a.png")})}, true,
         "Only host-normalized inline PNG is supported; remote image URLs are forbidden"},
        {{image_message({image_block(kPrefix + "AAA")})}, true, "Invalid inline PNG encoding"},
        {{image_message({image_block(kPrefix + "iVBORw0KGgp=")})}, true, "Invalid inline PNG encoding"},
        {{image_message({image_block(kPrefix + b64("\xff\xd8\xff\xe0jpeg"))})}, true, "Inline image is not PNG"},
        {{image_message({image_block(url)})}, true, nullptr},
        {{image_message({image_block(png_url_of_length(131070)), image_block(png_url_of_length(131074))})}, true,
         nullptr},
        {{image_message({image_block(png_url_of_length(131070)), image_block(png_url_of_length(131078))})}, true,
         "Combined images exceed 256 KiB transport budget"},
        {{image_message({image_block(png_url_of_length(262150))})}, true, "PNG URI exceeds limit"},
        // The image message counts its URL lengths towards the whole-input limit.
        {{text("user", std::string(524288 - 4 - 200002, 'a')), image_message({image_block(png_url_of_length(200002))})},
         true, nullptr},
        {{text("user", std::string(524288 - 4 - 200002 + 1, 'a')),
          image_message({image_block(png_url_of_length(200002))})},
         true, "Native agent input exceeds the byte limit."},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto r = nap::validate_messages_inner(cases[i].messages, cases[i].images);
        if (cases[i].error == nullptr) {
            EXPECT_TRUE(r.has_value()) << i << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << i;
            EXPECT_EQ(r.error(), cases[i].error) << i;
        }
    }
}

TEST(ValidateTextBytes, BudgetCountsContentPlus64) {
    std::vector<Json> two{text("user", std::string(5000, 'a')), text("assistant", std::string(504, 'b'))};
    EXPECT_TRUE(nap::validate_text_bytes(two, 5632).has_value());
    two[1]["content"] = std::string(505, 'b');
    EXPECT_EQ(nap::validate_text_bytes(two, 5632).error(),
              "The request and chat history exceed this model's context limit. Shorten the request or start a new "
              "chat. No messages were silently cut.");
    EXPECT_EQ(nap::validate_text_bytes({image_message({})}, 5632).error(), "Native local message content must be text.");
    EXPECT_TRUE(nap::validate_text_bytes({}, 0).has_value());
}

TEST(ProviderFingerprint, IdentityTextAndDigest) {
    EXPECT_EQ(nap::provider_identity("gemma4-e4b", std::nullopt, false),
              R"({"credential":null,"endpoint":"managed-loopback-only","experimentalGguf":false,"model":"gemma4-e4b","version":1})");
    EXPECT_EQ(nap::provider_fingerprint("gemma4-e4b", std::nullopt, false),
              "6b80f260cba54477e647a281b5a3e958818722f5007b186b210049e43d8e8ce1");
    EXPECT_NE(nap::provider_fingerprint("gpt-5", std::string("k1"), false),
              nap::provider_fingerprint("gpt-5", std::string("k2"), false));
    EXPECT_NE(nap::provider_fingerprint("gemma4-e4b", std::nullopt, false),
              nap::provider_fingerprint("gemma4-e4b", std::nullopt, true));
    EXPECT_NE(nap::provider_identity(" gemma4-e4b", std::nullopt, false).find("\"model\":\" gemma4-e4b\""),
              std::string::npos);
}
