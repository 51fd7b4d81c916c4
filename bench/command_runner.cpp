// The command runner's own cost: a command that floods standard output
// (100 MiB offered, 1 MiB kept) and one that prints nothing, each run through
// the runner and, as the baseline, by a plain shell under /usr/bin/time.
// After the benchmarks the program prints the runner/plain ratio of the
// medians of its own repeated runs.
//
//   build/release/bench_command_runner [--benchmark_filter=...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "features/command/api/command.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace native_command;

const char* kFlood = "head -c 104857600 /dev/zero";
const char* kSilent = "true";

CommandSpec spec_for(const char* script) {
    CommandSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.cwd = "/tmp";
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.timeout = 60s;
    spec.max_output_bytes = kMaxOutputBytes;
    return spec;
}

CommandStatus run_with_runner(const char* script) {
    CommandSpec spec = spec_for(script);
    auto grant = CommandGrant::from_user_approval("bench", spec, base::mono_now() + 120s);
    auto result = execute(std::move(*grant), "bench", spec, new_cancel_flag());
    return result ? result->status : CommandStatus::Failed;
}

// /usr/bin/time -f %e /bin/sh -c <script>, output to /dev/null; returns the
// exit status of time.
int run_plain(const char* script) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%e", "/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void BM_RunnerFlood(benchmark::State& state) {
    for (auto _ : state) {
        auto status = run_with_runner(kFlood);
        if (status != CommandStatus::OutputLimit) state.SkipWithError("expected OutputLimit");
    }
}
BENCHMARK(BM_RunnerFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainFlood(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run_plain(kFlood));
}
BENCHMARK(BM_PlainFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunnerSilent(benchmark::State& state) {
    for (auto _ : state) {
        auto status = run_with_runner(kSilent);
        if (status != CommandStatus::Completed) state.SkipWithError("expected Completed");
    }
}
BENCHMARK(BM_RunnerSilent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSilent(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run_plain(kSilent));
}
BENCHMARK(BM_PlainSilent)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class F>
double median_ms(F f, int runs = 15) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (auto [name, script] : {std::pair{"flood (100 MiB offered, 1 MiB kept)", kFlood}, std::pair{"silent", kSilent}}) {
        double runner = median_ms([&] { run_with_runner(script); });
        double plain = median_ms([&] { run_plain(script); });
        std::printf("%-38s runner %8.2f ms  plain shell %8.2f ms  ratio %.2f\n", name, runner, plain, runner / plain);
    }
    return 0;
}
