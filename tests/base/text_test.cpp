// White space, trimming and debug quoting of the shared text module.

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::text::Ascii;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u3000\u00A0\u2028\u0085", ""},
        {" \t\n echo hi \r\n", "echo hi"},
        {"\u3000\u00A0echo\u2003hi\u205F\u0085", "echo\u2003hi"},
        {"\u200Becho\uFEFF", "\u200Becho\uFEFF"},  // zero-width space and BOM are not white space
        {std::string(" \0 ", 3), std::string(1, '\0')},
        {"  \xff  ", "\xff"},
        {"\xe3\x80", "\xe3\x80"},          // a cut-off sequence is left alone
        {" \xe3\x80\x80\x80 ", "\x80"},    // U+3000 then a stray continuation byte
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is not a space
        {"\xE2\x80 ", "\xE2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::text::trim(c.in), c.want) << c.in;
    EXPECT_EQ(base::text::trim_start(" \u00A0a b\u00A0 "), "a b\u00A0 ");
    EXPECT_EQ(base::text::trim_end(" \u00A0a b\u00A0 "), " \u00A0a b");
}

TEST(Text, AsciiSetsDifferOnlyInFormFeedAndVerticalTab) {
    struct Case {
        std::string in;
        std::string c_space, html, http;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\r\n", "", "", ""},
        {"\f a \f", "a", "a", "\f a \f"},
        {"\v a \v", "a", "\v a \v", "\v a \v"},
        {"\u00A0a\u00A0", "\u00A0a\u00A0", "\u00A0a\u00A0", "\u00A0a\u00A0"},
        {std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::text::trim_ascii(c.in, Ascii::c_space), c.c_space) << c.in;
        EXPECT_EQ(base::text::trim_ascii(c.in, Ascii::html), c.html) << c.in;
        EXPECT_EQ(base::text::trim_ascii(c.in, Ascii::http), c.http) << c.in;
    }
    EXPECT_TRUE(base::text::is_blank_ascii("", Ascii::html));
    EXPECT_TRUE(base::text::is_blank_ascii(" \f\r\n\t", Ascii::html));
    EXPECT_FALSE(base::text::is_blank_ascii(" \v", Ascii::html));
}

TEST(Text, DebugQuoteEscapesControlsAndKeepsOtherBytes) {
    struct Case {
        std::string in, plain, nul_zero, c1;
    };
    const Case cases[] = {
        {"", R"("")", R"("")", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
        {std::string("\0", 1), R"("\u{0}")", R"("\0")", R"("\u{0}")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xC2\x85\xC2\xA0", "\"\xC2\x85\xC2\xA0\"", "\"\xC2\x85\xC2\xA0\"", "\"\\u{85}\xC2\xA0\""},
        {"\xff\xC2", "\"\xff\xC2\"", "\"\xff\xC2\"", "\"\xff\xC2\""},  // malformed bytes pass as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::text::debug_quote(c.in), c.plain);
        EXPECT_EQ(base::text::debug_quote(c.in, {.nul_as_backslash_zero = true}), c.nul_zero);
        EXPECT_EQ(base::text::debug_quote(c.in, {.escape_c1 = true}), c.c1);
    }
}

}  // namespace
