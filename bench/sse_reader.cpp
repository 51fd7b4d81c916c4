// Throughput of the streaming reply reader on a recorded-style stream of many
// small deltas, fed at every split point size (including splits inside UTF-8
// sequences), beside a plain memory scan of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "features/providers/api/agent_provider.hpp"

namespace {

const std::string& recorded_stream() {
    static const std::string stream = [] {
        std::string s;
        const char* pieces[] = {"Hel", "lo ", "wör", "ld, ", "日本", "語 ", "tex", "t. "};
        for (int i = 0; i < 8000; ++i) {
            nlohmann::json chunk{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"},
                                 {"choices", nlohmann::json::array({nlohmann::json{
                                                 {"index", 0}, {"delta", {{"content", pieces[i % 8]}}},
                                                 {"finish_reason", nullptr}}})}};
            s += "data: " + chunk.dump() + "\n\n";
        }
        s += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
        return s;
    }();
    return stream;
}

// Feeds the stream in pieces of `step` bytes, as the transport does per chunk.
void BM_StreamLines(benchmark::State& state) {
    const std::string& stream = recorded_stream();
    const std::size_t step = static_cast<std::size_t>(state.range(0));
    std::size_t calls = 0;
    native_agent_provider::TextSink sink = [&](const std::string&) { ++calls; };
    for (auto _ : state) {
        native_agent_provider::StreamLines reader;
        std::string buffer;
        buffer.reserve(stream.size());
        for (std::size_t i = 0; i < stream.size(); i += step) {
            buffer.append(stream, i, step);
            reader.feed(buffer, sink, nullptr);
        }
        std::string body = std::move(reader).finish(buffer);
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["deltas"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
// 1 splits at every byte boundary (so inside every UTF-8 sequence too).
BENCHMARK(BM_StreamLines)->Arg(1)->Arg(7)->Arg(64)->Arg(1400)->Arg(16384);

// Baseline: count line feeds in the same bytes with memchr.
void BM_MemoryScan(benchmark::State& state) {
    const std::string& stream = recorded_stream();
    for (auto _ : state) {
        std::size_t lines = 0;
        const char* p = stream.data();
        const char* end = p + stream.size();
        while (const void* nl = std::memchr(p, '\n', end - p)) {
            ++lines;
            p = static_cast<const char*>(nl) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemoryScan);

}  // namespace

BENCHMARK_MAIN();
