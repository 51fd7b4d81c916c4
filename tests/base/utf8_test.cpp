#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Utf8, EncodesEachLengthAtItsBoundaries) {
    struct Case {
        char32_t cp;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {U'\0', std::string(1, '\0')}, {0x7F, "\x7F"},           {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},           {0x800, "\xE0\xA0\x80"},  {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        base::utf8::append(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<std::uint32_t>(c.cp);
        auto d = base::utf8::decode(c.bytes, 0);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.code, c.cp);
        EXPECT_EQ(d.length, c.bytes.size());
    }
}

TEST(Utf8, IllFormedInputReportsTheMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"\x80", 1},             // lone continuation byte
        {"\xC0\xAF", 1},         // overlong lead bytes never start a character
        {"\xC1\xBF", 1},
        {"\xE0\x80\xAF", 1},     // overlong three-byte form
        {"\xED\xA0\x80", 1},     // surrogate U+D800
        {"\xF0\x80\x80\xAF", 1}, // overlong four-byte form
        {"\xF4\x90\x80\x80", 1}, // above U+10FFFF
        {"\xF5\x80\x80\x80", 1},
        {"\xFF", 1},
        {"\xC3", 1},             // truncated at the end
        {"\xE2\x82", 2},
        {"\xF0\x9F\x98", 3},
        {"\xE2\x82x", 2},        // cut short by an ASCII byte
        {"\xF0\x9F\x98\xC3\xA9", 3},
    };
    for (const auto& c : cases) {
        auto d = base::utf8::decode(c.bytes, 0);
        EXPECT_FALSE(d.ok) << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.code, U'\uFFFD');
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_FALSE(base::utf8::valid(c.bytes));
    }
    EXPECT_TRUE(base::utf8::valid(""));
    EXPECT_TRUE(base::utf8::valid("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
    EXPECT_EQ(base::utf8::lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(base::utf8::lossy("a\xF0\x9F\x98" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(base::utf8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(base::utf8::lossy("\xE2\x82\xE2\x82\xAC"), "\xEF\xBF\xBD\xE2\x82\xAC");
    EXPECT_EQ(base::utf8::lossy("\xC3"), "\xEF\xBF\xBD");
}

TEST(Utf8, NextCodePointStepsOneByteOverMalformedInput) {
    struct Case {
        std::string bytes;
        std::u32string codes;
    };
    const std::vector<Case> cases = {
        {"", U""},
        {std::string("a\0", 2), std::u32string(U"a\0", 2)},
        {"\xC3\xA9\xF0\x9F\x98\x80", U"\u00E9\U0001F600"},
        {"\xE2\x82x", U"\uFFFD\uFFFDx"},  // each byte of a cut-off sequence is one U+FFFD
        {"\xC0\xA0", U"\uFFFD\uFFFD"},    // an overlong space is not a space
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        std::u32string got;
        for (std::size_t i = 0; i < c.bytes.size();) got += base::utf8::next_code_point(c.bytes, i);
        EXPECT_EQ(got, c.codes) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, CutEndsOnACharacterBoundary) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute, euro sign: 1 + 2 + 3 bytes
    const std::size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6};
    for (std::size_t limit = 0; limit < std::size(want); ++limit) {
        EXPECT_EQ(base::utf8::floor_boundary(s, limit), want[limit]) << limit;
        EXPECT_EQ(base::utf8::cut(s, limit), s.substr(0, want[limit])) << limit;
    }
    EXPECT_EQ(base::utf8::cut("", 4), "");
    EXPECT_EQ(base::utf8::cut("\x80\x80", 1), "");  // only continuation bytes: nothing to keep
}

// ICU's U8_NEXT follows the same recommended practice; agreeing with it on
// every string of up to three bytes drawn from the interesting bytes covers
// each lead byte against each range of its second byte.
TEST(Utf8, AgreesWithIcuOnShortStrings) {
    const std::vector<unsigned char> pick = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                             0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                             0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
    std::vector<std::string> inputs;
    for (auto a : pick) {
        inputs.push_back(std::string(1, static_cast<char>(a)));
        for (auto b : pick) {
            inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
            for (auto c : pick) inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        }
    }
    const std::size_t short_ones = inputs.size();
    for (std::size_t k = 0; k < short_ones; ++k)
        if (inputs[k].size() == 3)
            for (unsigned char d : {0x80, 0xBF}) inputs.push_back(inputs[k] + static_cast<char>(d));
    for (const auto& s : inputs) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        const auto n = static_cast<std::int32_t>(s.size());
        for (std::int32_t i = 0; i < n;) {
            std::int32_t next = i;
            UChar32 c = 0;
            U8_NEXT(p, next, n, c);
            auto d = base::utf8::decode(s, static_cast<std::size_t>(i));
            ASSERT_EQ(d.ok, c >= 0) << testing::PrintToString(s) << " at " << i;
            ASSERT_EQ(d.length, static_cast<std::size_t>(next - i)) << testing::PrintToString(s) << " at " << i;
            if (d.ok) {
                ASSERT_EQ(d.code, static_cast<char32_t>(c));
            }
            i = next;
        }
    }
}

}  // namespace
