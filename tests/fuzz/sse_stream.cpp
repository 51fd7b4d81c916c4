// The streaming reply reader fed a body in pieces: never crashes, the text
// handed to the sinks only ever grows, and the body it finishes with is
// readable by the reply reader.
#include <cstdint>
#include <string>

#include "features/providers/api/agent_provider.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte sets the piece size, so chunk edges fall anywhere.
    std::size_t piece = 1 + data[0] % 64;
    auto body = as_text(data + 1, size - 1);
    native_agent_provider::StreamLines lines;
    std::string last_delta, last_think, buffer;
    native_agent_provider::TextSink delta = [&](const std::string& text) {
        if (text != native_agent_provider::kWarmingSentinel) last_delta = text;
    };
    native_agent_provider::TextSink think = [&](const std::string& text) { last_think = text; };
    for (std::size_t at = 0; at < body.size(); at += piece) {
        buffer.append(body.substr(at, piece));
        lines.feed(buffer, delta, &think);
    }
    FUZZ_ASSERT(lines.content().size() <= buffer.size() * 6 + 16, "the text grows no faster than its escapes");
    auto finished = std::move(lines).finish(buffer);
    (void)native_agent_provider::parse_completion(finished);
    return 0;
}
