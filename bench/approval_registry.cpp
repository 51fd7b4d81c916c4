// Prepare, claim and finish through approval slots: one slot shared by every
// thread (contention on one lock), and one slot per thread (no shared lock on
// the path at all).

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "core/approvals/browser_ui_approval.hpp"

namespace nb = native_browser_ui_approval;

namespace {

struct Prepared {
    std::string payload = "prepared action";
};

Result<Prepared> step() { return Prepared{}; }

constexpr int kMaxThreads = 64;

nb::detail::Core& shared_core() {
    static nb::detail::Core core{nb::SlotId::activation};
    return core;
}

nb::detail::Core& own_core(int thread) {
    static std::array<std::unique_ptr<nb::detail::Core>, kMaxThreads> cores = [] {
        std::array<std::unique_ptr<nb::detail::Core>, kMaxThreads> c;
        for (auto& x : c) x = std::make_unique<nb::detail::Core>(nb::SlotId::activation);
        return c;
    }();
    return *cores[thread % kMaxThreads];
}

// One whole approval cycle; on a shared slot the other threads' cycles make
// some steps answer busy, which is counted, not retried.
void cycle(nb::Registry<Prepared>& slot, benchmark::State& state) {
    std::int64_t done = 0, busy = 0;
    for (auto _ : state) {
        auto nonce = slot.prepare_admitted(step);
        if (!nonce) {
            ++busy;
            continue;
        }
        auto claimed = slot.claim_admitted(*nonce);
        if (!claimed) {
            ++busy;
            continue;
        }
        benchmark::DoNotOptimize(claimed->value.payload.data());
        slot.finish(*nonce);
        ++done;
    }
    state.counters["cycles"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["busy"] = static_cast<double>(busy);
}

void BM_OneSlotManyThreads(benchmark::State& state) {
    nb::Registry<Prepared> slot{shared_core()};
    cycle(slot, state);
}
BENCHMARK(BM_OneSlotManyThreads)->ThreadRange(1, 16)->UseRealTime();

void BM_SlotPerThread(benchmark::State& state) {
    nb::Registry<Prepared> slot{own_core(state.thread_index())};
    cycle(slot, state);
}
BENCHMARK(BM_SlotPerThread)->ThreadRange(1, 16)->UseRealTime();

// The untyped paths the cancel commands and the quit sweep take.
void BM_CancelAndQuitSweepOfOneSlot(benchmark::State& state) {
    nb::Registry<Prepared> slot{own_core(kMaxThreads - 1)};
    for (auto _ : state) {
        auto nonce = slot.prepare_admitted(step);
        benchmark::DoNotOptimize(slot.cancel(*nonce));
        benchmark::DoNotOptimize(slot.request_quit_cancel());
    }
}
BENCHMARK(BM_CancelAndQuitSweepOfOneSlot);

}  // namespace



// The nonce alone, to tell the registry's own cost from the random source's.
static void BM_NonceOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nb::new_nonce());
}
BENCHMARK(BM_NonceOnly)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_MAIN();
