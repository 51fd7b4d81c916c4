#include <gtest/gtest.h>

#include "features/providers/api/agent_provider.hpp"

namespace nap = native_agent_provider;
using nap::Json;

namespace {

std::string completion(const Json& content, const Json& finish = "stop") {
    return Json{{"choices", Json::array({Json{{"finish_reason", finish},
                                              {"message", Json{{"role", "assistant"}, {"content", content}}}}})}}
        .dump();
}

Json directive_of(std::string_view reply_text) {
    auto r = nap::parse_completion(completion(std::string(reply_text)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

Json final_of(std::string text) { return Json{{"type", "final"}, {"text", std::move(text)}}; }
Json invalid_of(std::string text) { return Json{{"type", "invalid"}, {"error", std::move(text)}}; }

}  // namespace

TEST(ParseCompletion, EnvelopeRefusals) {
    struct Case {
        std::string body;
        const char* error;
    } cases[] = {
        {"not json", "Native model response was not valid JSON."},
        {R"({"choices":{}})", "Native model response has no choices."},
        {R"({"x":1})", "Native model response has no choices."},
        {R"({"choices":[]})", "Native model must return exactly one choice."},
        {completion(R"({"type":"final","text":"hi"})", "length"), "Native model response did not finish normally; no tool will run."},
        {completion("x", nullptr), "Native model response did not finish normally; no tool will run."},
        {R"({"choices":[{"finish_reason":"stop"}]})", "Native model response has no message."},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"x","tool_calls":false}}]})",
         "Native agent expects one JSON directive, not provider tool calls."},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"x","tool_calls":[{}]}}]})",
         "Native agent expects one JSON directive, not provider tool calls."},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":7}}]})", "Native model response has no text."},
    };
    for (const auto& c : cases) {
        auto r = nap::parse_completion(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
}

TEST(ParseCompletion, EmptyOrNullToolCallsAreIgnored) {
    for (const char* calls : {"[]", "null"}) {
        std::string body = std::string(R"({"choices":[{"finish_reason":"stop","message":{"content":"Done.","tool_calls":)") +
                           calls + "}}]}";
        auto r = nap::parse_completion(body);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, final_of("Done."));
    }
}

TEST(ParseCompletion, ToleratedForms) {
    const Json read_notes{{"type", "tool"}, {"tool", "read"}, {"args", Json{{"path", "notes.txt"}}}};
    struct Case {
        std::string reply;
        Json expected;
    } cases[] = {
        {R"({"type":"final","text":"hi"})", final_of("hi")},
        {"thinking...</think>\n{\"type\":\"final\",\"text\":\"a\"}", final_of("a")},
        {"<think>x</think>noise<channel|> {\"type\":\"final\",\"text\":\"b\"}", final_of("b")},
        {"<|tool_call>call:read{path:<|\"|>notes.txt<|\"|>}<tool_call|>", read_notes},
        {"<|tool_call>call:read{path:<|\"|>notes.txt<|\"|>}", read_notes},
        {"<|tool_call>call:read{path:\"a\",flags:[true,false]}",
         Json{{"type", "tool"}, {"tool", "read"}, {"args", Json{{"path", "a"}, {"flags", Json::array({true, "false"})}}}}},
        {"```json\n{\"type\":\"report\",\"text\":\"r\"}\n```\nthen\n```\n{\"type\":\"final\",\"text\":\"second\"}\n```",
         final_of("second")},
        {"```json\n{\"type\":\"report\",\"text\":\"progress\"}\n```", Json{{"type", "report"}, {"text", "progress"}}},
        {"web_search: {query: \"weather in Oslo\"}",
         Json{{"type", "tool"}, {"tool", "web_search"}, {"args", Json{{"query", "weather in Oslo"}}}}},
        {"`web_search`: {\"query\": \"x\"}``",
         Json{{"type", "tool"}, {"tool", "web_search"}, {"args", Json{{"query", "x"}}}}},
        {"Summary: it went fine", final_of("Summary: it went fine")},
        {"{\"type\":\"final\",\"text\":\"line one\nline two\"}", final_of("line one\nline two")},
        {"Done.", final_of("Done.")},
        {R"({"type":"final","text":"x","extra":1})", final_of("x")},
        {R"({"type":"final"})", invalid_of("a final answer needs \"text\"")},
        // Cut to 40 characters, not bytes.
        {Json{{"type", "tool"}, {"tool", repeat("\u00e9", 41)}, {"args", Json::object()}}.dump(),
         invalid_of("there is no tool named \"" + repeat("\u00e9", 40) +
                    "\"; use one of the canonical tools (calendar_feed reads the user's schedule)")},
        {R"({"type":"tool","tool":"read","args":"x"})", invalid_of("read needs \"args\" as an object")},
        {"[1,2]", invalid_of("the reply must be one JSON object")},
        {"Sure, use the tool: {\"type\":\"tool\",\"tool\":\"read\",\"args\":{\"path\":\"a\"}} and later "
         "{\"type\":\"tool\",\"tool\":\"write\",\"args\":{}}",
         Json{{"type", "tool"}, {"tool", "read"}, {"args", Json{{"path", "a"}}}}},
        {"Try this {\"type\":\"tool\",\"tool\":\"read\",\"args\":{\"path\":\"a\"} please",
         Json{{"type", "tool"}, {"tool", "read"}, {"args", Json{{"path", "a"}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(directive_of(c.reply), c.expected) << c.reply;
}

TEST(ParseCompletion, HintForBadReports) {
    const std::string hint = R"(use {"type":"final","text":...} or {"type":"tool","tool":...,"args":{...}})";
    ASSERT_EQ(hint.size(), 74u);
    for (Json report : {Json{{"type", "report"}, {"text", std::string(257, 'a')}},
                        Json{{"type", "report"}, {"text", "  "}},
                        Json{{"type", "report"}, {"text", std::string("a\0b", 3)}},
                        Json{{"type", "report"}, {"text", "ok"}, {"x", 1}}}) {
        EXPECT_EQ(directive_of(report.dump()), invalid_of(hint)) << report.dump();
    }
    EXPECT_EQ(directive_of(Json{{"type", "report"}, {"text", std::string(256, 'a')}}.dump())["type"], "report");
}

TEST(ParseCompletion, GemmaArgumentsThatStayUnreadableFailTheCall) {
    auto r = nap::parse_completion(completion(
        "<|tool_call>call:read{mode:fast}<tool_call|>\n```json\n{\"type\":\"final\",\"text\":\"x\"}\n```"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Native model tool call could not be read.");
}

TEST(ParseCompletion, NotJsonCorrections) {
    for (std::string reply : {"", "{not json"}) {
        Json d = directive_of(reply);
        EXPECT_EQ(d["type"], "invalid");
        EXPECT_EQ(d["error"].get<std::string>().rfind("not valid JSON: ", 0), 0u) << d.dump();
        EXPECT_NE(d["error"].get<std::string>().find("line 1"), std::string::npos) << d.dump();
    }
}

TEST(RepairedDirective, StrictAndLenientPasses) {
    // A missing closing brace is appended; a stray closer is dropped by the lenient pass.
    EXPECT_EQ(nap::repaired_directive(R"(x {"type":"final","text":"a"  y)"), std::nullopt);  // no closing brace at all
    EXPECT_EQ(nap::repaired_directive("{\"type\":\"tool\",\"tool\":\"read\",\"args\":{\"path\":\"a\"]}"),
              (Json{{"type", "tool"}, {"tool", "read"}, {"args", Json{{"path", "a"}}}}));
    EXPECT_EQ(nap::repaired_directive("{\"type\":\"final\",\"text\":\"tab\there\"}"), final_of("tab\there"));
    EXPECT_EQ(nap::repaired_directive("{\"type\":\"final\",\"text\":\"open}"), std::nullopt);
}
