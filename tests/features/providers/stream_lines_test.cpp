#include <gtest/gtest.h>

#include <vector>

#include "features/providers/api/agent_provider.hpp"

namespace nap = native_agent_provider;
using nap::Json;

namespace {

struct Outcome {
    std::vector<std::string> deltas, thoughts;
    std::string body;
};

// Feeds `stream` split into pieces of `step` bytes (0: all at once).
Outcome run(const std::string& stream, std::size_t step = 0, bool with_think = true) {
    Outcome out;
    nap::StreamLines reader;
    nap::TextSink delta = [&](const std::string& s) { out.deltas.push_back(s); };
    nap::TextSink think = [&](const std::string& s) { out.thoughts.push_back(s); };
    std::string buffer;
    if (step == 0) step = stream.size() ? stream.size() : 1;
    for (std::size_t i = 0; i < stream.size(); i += step) {
        buffer.append(stream, i, step);
        reader.feed(buffer, delta, with_think ? &think : nullptr);
    }
    out.body = std::move(reader).finish(buffer);
    return out;
}

std::string event(const Json& delta, const Json& finish = nullptr) {
    return "data: " + Json{{"choices", Json::array({Json{{"delta", delta}, {"finish_reason", finish}}})}}.dump() + "\n\n";
}

}  // namespace

TEST(StreamLines, EventStreamBecomesOneBody) {
    std::string s = event({{"content", "He"}}) + event({{"reasoning_content", "hmm"}}) + event({{"content", ""}}) +
                    event({{"content", "llo"}}) + event(Json::object(), "stop") + "data: [DONE]\n\n";
    for (std::size_t step : {0, 1, 3, 7}) {
        Outcome r = run(s, step);
        EXPECT_EQ(r.deltas, (std::vector<std::string>{"He", "Hello"})) << step;
        EXPECT_EQ(r.thoughts, (std::vector<std::string>{"hmm"}));
        EXPECT_EQ(Json::parse(r.body),
                  Json::parse(R"({"choices":[{"finish_reason":"stop","message":{"content":"Hello","role":"assistant"}}]})"));
    }
}

TEST(StreamLines, EventStreamWithoutFinishReasonFailsToParse) {
    std::string s = event({{"content", "x"}});
    Outcome r = run(s);
    EXPECT_EQ(nap::parse_completion(r.body).error(), "Native model response did not finish normally; no tool will run.");
}

TEST(StreamLines, CarriageReturnsErrorsAndBareDataLines) {
    std::string s = "data: {\"error\":{\"message\":\"boom\"}}\r\n" + std::string("data:\n") + "  data: not an event\n" +
                    "data: " + Json{{"choices", Json::array({Json{{"delta", {{"content", "ok"}}}, {"finish_reason", "stop"}}})}}.dump() +
                    "\r\n";
    Outcome r = run(s, 2);
    EXPECT_EQ(r.deltas, (std::vector<std::string>{"ok"}));
    auto d = nap::parse_completion(r.body);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, (Json{{"type", "final"}, {"text", "ok"}}));
}

TEST(StreamLines, JsonLinesAndPlainBodies) {
    const std::string full = R"({"choices":[{"finish_reason":"stop","message":{"content":"Done."}}]})";
    // delta lines feed the sink only; the final plain line becomes the body.
    Outcome a = run("{\"warming\":true}\n{\"delta\":\"\"}\n{\"delta\":\"Do\",\"think\":\"t\"}\n{\"think\":\"x\"}\n" + full + "\n\n");
    EXPECT_EQ(a.deltas, (std::vector<std::string>{std::string("\0warming", 8), "", "Do"}));
    EXPECT_EQ(a.thoughts, (std::vector<std::string>{"x"}));
    EXPECT_EQ(a.body, full);
    // Without the final line feed the unprocessed rest is the body.
    EXPECT_EQ(run(full).body, full);
    // Pretty-printed bodies are not reassembled: the last non-blank line wins.
    EXPECT_EQ(run("{\n  \"a\": 1\n}\n").body, "}");
    // After the first event line, plain lines no longer matter.
    Outcome e = run(full + "\ndata: [DONE]\n");
    EXPECT_EQ(Json::parse(e.body)["choices"][0]["finish_reason"], nullptr);
}

TEST(StreamLines, ReasoningWithoutThinkSinkStillAccumulates) {
    nap::StreamLines reader;
    std::string buf = event({{"reasoning_content", "a"}}) + event({{"reasoning_content", "b"}});
    reader.feed(buf, [](const std::string&) {}, nullptr);
    EXPECT_EQ(reader.reasoning(), "ab");
}
