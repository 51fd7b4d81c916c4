#include <gtest/gtest.h>

#include "platform/updater/minisign.hpp"
#include "platform/updater/semver.hpp"

namespace {
using platform::semver::compare;
using platform::semver::parse;

TEST(Semver, PrecedenceFollowsSemanticVersioning) {
    // Each version is strictly lower than the next.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                             "1.0.1", "1.2.0", "1.3.5", "1.10.0", "2.0.0"};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = parse(ordered[i]);
        auto b = parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare(*parse("1.3.5+build.7"), *parse("1.3.5")), std::strong_ordering::equal);
}

TEST(Semver, RefusesMalformedVersions) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3",
                            "1.2.3-a..b", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse(bad)) << bad;
}

TEST(Minisign, KeyIdPrintsLikeTheTool) {
    std::array<std::uint8_t, 8> id{0x28, 0x19, 0xB3, 0x48, 0xBD, 0xBC, 0xC9, 0xA9};
    EXPECT_EQ(platform::minisign::key_id_hex(id), "A9C9BCBD48B31928");
}

TEST(Minisign, RefusesMalformedInput) {
    EXPECT_FALSE(platform::minisign::parse_public_key("untrusted comment: x\n"));
    EXPECT_FALSE(platform::minisign::parse_public_key("untrusted comment: x\nnot base64!\n"));
    EXPECT_FALSE(platform::minisign::parse_public_key_base64("%%%"));
    EXPECT_FALSE(platform::minisign::parse_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"));
    EXPECT_FALSE(platform::minisign::parse_signature("just one line"));
}

// Found by fuzzing: empty Base64 text reached the decoder as a null pointer,
// which the sanitizer build stops on.
TEST(Minisign, EmptyBase64IsEmptyNotUndefined) {
    auto empty = platform::minisign::decode_base64_text("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(platform::minisign::parse_public_key_base64(""));
    EXPECT_FALSE(platform::minisign::parse_public_key(""));
    EXPECT_FALSE(platform::minisign::parse_signature(""));
}

}  // namespace
