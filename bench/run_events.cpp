// Run events built on many threads at once (each checked for a distinct,
// increasing sequence), and the round trip of one pending decision: a review
// posts and blocks, another thread decides, the review wakes and returns.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/run/run_record.hpp"
#include "features/images/api/image_edit_review.hpp"

namespace {

using native_agent_core::Json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;

std::shared_ptr<NativeRun> g_run;
std::atomic<bool> g_out_of_order{false};

void BM_EventEmission(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_run = std::make_shared<NativeRun>("bench-run", RunKind::main);
        g_out_of_order = false;
    }
    std::uint64_t last = 0;
    for (auto _ : state) {
        Json event = g_run->event("delta", Json{{"text", "x"}});
        const std::uint64_t seq = event["sequence"].get<std::uint64_t>();
        if (seq <= last) g_out_of_order = true;
        last = seq;
        benchmark::DoNotOptimize(event);
    }
    if (state.thread_index() == 0) {
        const auto expected = static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(state.threads());
        if (g_out_of_order) state.SkipWithError("a thread saw a sequence that did not increase");
        // Every thread ran the same number of iterations; all of them finished
        // building before the end barrier, so the counter must match exactly.
        if (g_run->sequence.load() != expected) state.SkipWithError("sequence has gaps or duplicates");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventEmission)->Threads(1)->Threads(8)->UseRealTime();

void BM_PostDecideWait(benchmark::State& state) {
    auto run = std::make_shared<NativeRun>("bench-review", RunKind::main);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::thread reviewer([&] {
        while (!stop.load()) {
            auto result = native_agent_core::review_image_edit(*run, Json{{"image", "x"}}, base::mono_now() + std::chrono::seconds(30));
            if (!result) break;
            done.fetch_add(1);
        }
    });
    std::uint64_t expected = 0;
    for (auto _ : state) {
        std::string id;
        while (id.empty()) {
            auto guard = run->pending.lock();
            if (guard->get() && guard->get()->decision == native_agent_core::Decision::none) id = guard->get()->action_id;
        }
        if (!run->decide(id, false)) {
            state.SkipWithError("decide failed");
            break;
        }
        ++expected;
        while (done.load() < expected) std::this_thread::yield();
    }
    stop = true;
    run->request_cancel();
    reviewer.join();
}
BENCHMARK(BM_PostDecideWait)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
