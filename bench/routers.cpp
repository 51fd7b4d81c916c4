// The prepare and execute roads for a read of a small workspace file, next to
// the module's own prepare and execute: the difference is the road's cost.
// Run with --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
// for medians.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "features/policy/api/run_policy.hpp"
#include "features/tools/api/routers.hpp"
#include "features/workspace_files/api/external_read.hpp"

namespace fs = std::filesystem;
using namespace native_agent;

namespace {

class PlainOrigin final : public ExecutionOrigin {
public:
    Status verify(const fs::path&) const override { return base::ok(); }
    std::optional<Json> label() const override { return std::nullopt; }
    native_global_policy::NativeMainActor* direct_main_actor() const override { return nullptr; }
};

struct Fixture {
    fs::path base;
    native_agent_core::RunRef run;
    PrepareContext prepare;
    ExecuteContext execute;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    Json args = {{"folder", "documents"}, {"path", "notes.txt"}};

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "tav-bench-routers-XXXXXX").string();
        base = fs::canonical(::mkdtemp(pattern.data()));
        for (const char* d : {"store", "Documents"}) {
            fs::create_directories(base / d);
            ::chmod((base / d).c_str(), 0700);
        }
        std::ofstream(base / "Documents" / "notes.txt") << "a small workspace file\n";
        ::chmod((base / "Documents" / "notes.txt").c_str(), 0600);
        run = std::make_shared<native_agent_core::NativeRun>("run-1", native_agent_core::RunKind::main);
        auto policy = native_global_policy::NativeRunPolicy::load_for_actor((base / "store").string(), "run-1",
                                                                          std::nullopt, nullptr, std::nullopt);
        auto shared = std::make_shared<const native_global_policy::NativeRunPolicy>(std::move(*policy));
        auto origin = std::make_shared<PlainOrigin>();
        auto folder = [this](std::string_view) -> Result<fs::path> { return base / "Documents"; };
        HostModel model{"gpt-5", false, "https://api.example.test/v1", nullptr};
        prepare.origin = origin;
        prepare.storage_root = base / "store";
        prepare.model = model;
        prepare.run = run;
        prepare.policy = shared;
        prepare.run_deadline = base::mono_now() + std::chrono::hours(1);
        prepare.resolve_folder = folder;
        execute.run = run;
        execute.origin = origin;
        execute.storage_root = base / "store";
        execute.model = model;
        execute.policy = shared;
        execute.run_deadline = prepare.run_deadline;
        execute.resolve_folder = folder;
    }
    ~Fixture() { fs::remove_all(base); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void PrepareRoad(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto r = run_worker::prepare_tool_call(f.prepare, "workspace_read", f.args, "run-1");
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(PrepareRoad);

void PrepareModuleOnly(benchmark::State& state) {
    auto& f = fixture();
    const std::atomic<bool> never{false};
    for (auto _ : state) {
        auto r = native_external_read::PreparedRead::prepare((f.base / "Documents").string(), "run-1", f.args, never,
                                                             base::mono_now() + std::chrono::seconds(10));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(PrepareModuleOnly);

void ExecuteRoad(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto prepared = run_worker::prepare_tool_call(f.prepare, "workspace_read", f.args, "run-1");
        state.ResumeTiming();
        auto r = run_worker::execute_tool_call(f.execute, std::move(prepared->call), "run-1", f.cancel,
                                               base::mono_now() + std::chrono::minutes(5));
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(ExecuteRoad);

void ExecuteModuleOnly(benchmark::State& state) {
    auto& f = fixture();
    const std::atomic<bool> never{false};
    for (auto _ : state) {
        state.PauseTiming();
        auto read = native_external_read::PreparedRead::prepare((f.base / "Documents").string(), "run-1", f.args,
                                                                never, base::mono_now() + std::chrono::seconds(10));
        state.ResumeTiming();
        auto r = std::move(*read).execute("run-1", never, base::mono_now() + std::chrono::seconds(10));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(ExecuteModuleOnly);

}  // namespace

BENCHMARK_MAIN();
