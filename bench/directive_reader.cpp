// Cost of reading one directive from reply bodies of the tolerated forms,
// beside a plain memory scan of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/providers/api/agent_provider.hpp"

namespace {

std::string body_of(const std::string& content) {
    return nlohmann::json{{"choices", nlohmann::json::array({nlohmann::json{
                                          {"finish_reason", "stop"},
                                          {"message", {{"role", "assistant"}, {"content", content}}}}})}}
        .dump();
}

const std::vector<std::string>& bodies() {
    static const std::vector<std::string> all = [] {
        std::string long_text(4000, 'a');
        return std::vector<std::string>{
            body_of(R"({"type":"final","text":")" + long_text + "\"}"),
            body_of("<think>" + long_text + "</think>{\"type\":\"tool\",\"tool\":\"read\",\"args\":{\"path\":\"a\"}}"),
            body_of("```json\n{\"type\":\"final\",\"text\":\"" + long_text + "\"}\n```"),
            body_of("<|tool_call>call:read{path:<|\"|>notes.txt<|\"|>}<tool_call|>"),
            body_of("web_search: {query: \"" + long_text + "\"}"),
            body_of("Plain prose answer. " + long_text),
            body_of("Use the tool: {\"type\":\"tool\",\"tool\":\"read\",\"args\":{\"path\":\"" + long_text + "\"} now"),
        };
    }();
    return all;
}

void BM_ParseCompletion(benchmark::State& state) {
    const std::string& body = bodies()[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        auto d = native_agent_provider::parse_completion(body);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseCompletion)->DenseRange(0, 6);

void BM_MemoryScan(benchmark::State& state) {
    const std::string& body = bodies()[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        const void* hit = std::memchr(body.data(), '\0', body.size());
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MemoryScan)->DenseRange(0, 6);

}  // namespace

BENCHMARK_MAIN();
