// Trimming and lossy decoding of command text and output.

#include <gtest/gtest.h>

#include "features/command/api/text.hpp"

using namespace native_command::text;

TEST(CommandTextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {" \t\n echo hi \r\n", "echo hi"},
        {"\u3000\u00A0echo\u2003hi\u205F\u0085", "echo\u2003hi"},
        {"\u200Becho", "\u200Becho"},  // zero-width space is not white space
        {"  \xff  ", "\xff"},
        {"\xe3\x80", "\xe3\x80"},  // a cut-off sequence is left alone
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(CommandTextTest, LossyDecodingReplacesEachMaximalInvalidPart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain \u00e9\U0001F600", "plain \u00e9\U0001F600"},
        {"a\xE2\x82", "a" + r},
        {"\xF0\x9F\x98!", r + "!"},
        {"\xC0\x80", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xff\xfe", r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.want);
        EXPECT_EQ(valid_utf8(c.in), c.in == c.want);
    }
}
