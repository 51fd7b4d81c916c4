#include <gtest/gtest.h>

#include "features/web_fetch/agent_web_fetch.hpp"

namespace {

using native_agent_web_fetch::html_text;

TEST(HtmlText, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"<p>Hello</p><p>World</p>", "Hello World"},
        {"a<br/>b", "a b"},
        {"w<b>or</b>d", "w or d"},
        {"<script>var s = \"</div>\"; if (a > b) {}</script>ok", "ok"},
        {"<script>var s = \"</script>\";</script>", "\";"},
        {"<SCRIPT type='text/javascript'>x()</SCRIPT>word", "word"},
        {"<style>p{}</style >after", "after"},
        {"<style>p{}</ style>after", ""},
        {"<svg><style>x</style>text</svg>c", "c"},
        {"<a title='a > b' href=\"/x\">link</a>", "link"},
        {"<!-- note -->word", "word"},
        {"<!-- a > b -->", "b -->"},
        {"x <y", "x"},
        {"fish &amp; chips&nbsp;!", "fish &amp; chips&nbsp;!"},
        {"<scriptx>shown</scriptx>", "shown"},
        {"<script/>gone", ""},
        {"<script/>gone</script>back", "back"},
        {"<iframe><iframe></iframe>out</iframe>", "out"},
        {"one\xc2\xa0two\xe3\x80\x80three\n\tfour", "one two three four"},
        {"caf\xc3\xa9 > tea", "caf\xc3\xa9 > tea"},
    };
    for (auto [in, expected] : cases) EXPECT_EQ(html_text(in), expected) << in;
}

}  // namespace
