// Projection of large tool results into small budgets (the prefix searches
// render the whole view on every probe), and the language check of a long
// answer.

#include <benchmark/benchmark.h>

#include "features/checks/language.hpp"
#include "features/checks/tool_result_projection.hpp"

using nlohmann::json;

static void BM_ExternalReadPage(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < state.range(0) / 3; ++i) text += "\xEA\xB0\x80";
    json r = {{"text", text}, {"total_bytes", text.size()}, {"path", "notes.txt"}, {"folder", "documents"},
              {"sha256", std::string(64, 'a')}};
    for (auto _ : state) benchmark::DoNotOptimize(native_agent_core::project_tool_result("workspace_read", r, 4096));
}
BENCHMARK(BM_ExternalReadPage)->Arg(64 << 10)->Arg(700 << 10);

static void BM_OmissionMarker(benchmark::State& state) {
    json r = json::object();
    for (int i = 0; i < state.range(0); ++i) {
        std::string key = "k";
        key += std::to_string(i);
        r[key] = std::string(100, 'v');
    }
    for (auto _ : state) benchmark::DoNotOptimize(native_agent_core::project_tool_result("web_fetch", r, 8192));
}
BENCHMARK(BM_OmissionMarker)->Arg(100)->Arg(5000);

static void BM_LanguageOfAnswer(benchmark::State& state) {
    std::string answer;
    for (int i = 0; i < 200; ++i) answer += "The forecast for Seoul says it is sunny and mild with light wind. ";
    for (auto _ : state) benchmark::DoNotOptimize(native_agent_core::language(answer));
}
BENCHMARK(BM_LanguageOfAnswer);

BENCHMARK_MAIN();
