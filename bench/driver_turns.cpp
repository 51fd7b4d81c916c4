// The run driver's own cost per turn: a scripted model that answers at once
// with N tool calls and then a final answer. "hooks" runs tools whose prepare
// and execute do nothing, so the figure is the driver alone; "read" runs the
// built-in read of a small file in a temporary workspace through the real
// tool routers (policy grant, preparation, execution), as a worker run does.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>

#include "features/driver/api/driver.hpp"
#include "support/router_hooks.hpp"

namespace {

using namespace native_agent_core;
using Json = nlohmann::json;

DriverInput make_input(const std::filesystem::path* root, int tool_calls) {
    auto run = std::make_shared<NativeRun>("bench-run", RunKind::main);
    (void)run->set_guard(Json{{"mode", "auto"}});
    DriverInput in;
    in.run = run;
    in.request = "read n.txt a few times";
    in.system_prompt = "You are a benchmark agent.";
    in.limits.max_steps = static_cast<std::uint64_t>(tool_calls) + 1;
    in.limits.remaining = std::chrono::seconds(600);
    auto left = std::make_shared<int>(tool_calls);
    in.hooks.model = [left](const Json&, const std::atomic<bool>&) -> Result<Json> {
        if ((*left)-- > 0) return Json{{"type", "tool"}, {"tool", "read"}, {"args", {{"path", "n.txt"}}}};
        return Json{{"type", "final"}, {"text", "The note says one."}};
    };
    if (root) {
        auto routed = test_support::route_through_routers(in.hooks, *root / "store", *root / "ws", run);
        if (!routed) std::abort();
    } else {
        in.hooks.prepare = [](std::string_view, const Json& args, std::string_view) -> Result<PreparedCall> {
            return PreparedCall{nullptr, args};
        };
        in.hooks.execute = [](PreparedCall&, std::string_view, const std::atomic<bool>&, base::MonoTime) -> Result<Json> {
            return Json{{"ok", true}, {"path", "n.txt"}, {"content", "one\n"}};
        };
    }
    in.hooks.event = [](Json) {};
    return in;
}

void run_turns(benchmark::State& state, const std::filesystem::path* root) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The run's set-up (its policy read from the vault) is not a turn's work.
        state.PauseTiming();
        DriverInput input = make_input(root, calls);
        state.ResumeTiming();
        auto answer = drive_native_run_with_scoped_receipts(std::move(input));
        if (!answer) state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
    state.counters["per_turn"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (calls + 1),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DriverTurnsHooksOnly(benchmark::State& state) { run_turns(state, nullptr); }

void BM_DriverTurnsReadFile(benchmark::State& state) {
    char tmpl[] = "/tmp/driver-bench-XXXXXX";
    std::filesystem::path root = mkdtemp(tmpl);
    chmod(root.c_str(), 0700);
    for (const char* d : {"store", "ws"}) {
        std::filesystem::create_directories(root / d);
        chmod((root / d).c_str(), 0700);
    }
    std::ofstream(root / "ws" / "n.txt") << "one\n";
    run_turns(state, &root);
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_DriverTurnsHooksOnly)->Arg(1)->Arg(5)->Arg(11);
BENCHMARK(BM_DriverTurnsReadFile)->Arg(1)->Arg(5)->Arg(11);

}  // namespace

BENCHMARK_MAIN();
