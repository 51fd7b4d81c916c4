// IPC dispatch costs: one small synchronous command through the gate, the
// table and the argument glue in process, one invoke line's round trip
// through tavlinor-headless over two pipes, and 10,000 asynchronous invokes
// sent to tavlinor-headless at once (throughput and the process's peak thread
// count). Reported as medians of repetitions.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "support/harness.hpp"
#include "core/ipc/ipc.hpp"
#include "platform/shell/headless.hpp"
#include "app/app.hpp"

namespace {

namespace shell = platform::shell;
using nlohmann::json;

struct InProcess {
    std::shared_ptr<shell::HeadlessBackend> backend;
    shell::App app;
    InProcess() {
        backend = std::make_shared<shell::HeadlessBackend>(shell::HeadlessBackend::Options{});
        shell::Builder b;
        run::register_managed_state(b);
        b.invoke_handler(&run::invoke_gate);
        app = *b.build(backend, {run::main_window_config()});
        ipc::register_sync("native_tts_status", [](ipc::Call&) -> Result<json> {
            return json{{"notice", "n"}, {"supported", true}};
        });
        ipc::register_sync("native_tts_cancel", [](ipc::Call& call) -> Result<json> {
            return json{{"status", "pending_cancelled"}, {"nonce", call.request()["nonce"]}};
        });
    }
};

void dispatch(benchmark::State& state, const char* command, const json& payload) {
    static InProcess env;
    std::size_t answered = 0;
    for (auto _ : state) {
        shell::Invocation inv;
        inv.command = command;
        inv.window = {"main", std::string(shell::kMainPageUrl)};
        inv.payload = payload;
        inv.responder = shell::Responder(inv.command, [&](shell::Responder::Outcome o, json v) {
            answered += o == shell::Responder::Outcome::resolved;
            benchmark::DoNotOptimize(v);
        });
        benchmark::DoNotOptimize(run::invoke_gate(env.app, std::move(inv)));
    }
    if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a call was not answered");
}

void BM_DispatchSyncNoArguments(benchmark::State& state) { dispatch(state, "native_tts_status", json::object()); }
void BM_DispatchSyncNonceRequest(benchmark::State& state) {
    dispatch(state, "native_tts_cancel", json{{"request", {{"nonce", "3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b"}}}});
}

std::filesystem::path headless_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavlinor-headless";
}

void BM_HeadlessInvokeRoundTrip(benchmark::State& state) {
    auto home = std::filesystem::temp_directory_path() / ("tavlinor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    {
        ipc::testing::HeadlessProcess proc(headless_exe(), home);
        if (!proc.read_line()) {
            state.SkipWithError("tavlinor-headless did not start");
            return;
        }
        std::int64_t id = 0;
        for (auto _ : state) {
            json line{{"op", "invoke"}, {"id", ++id}, {"window", "main"}, {"cmd", "native_device_location_status"}};
            proc.send(line);
            auto reply = proc.read_reply(id);
            if (!reply || (*reply)["ok"] != true) {
                state.SkipWithError("no answer");
                break;
            }
        }
    }
    std::filesystem::remove_all(home);
}

// 10,000 asynchronous invokes written in one go, each answered from the
// blocking pool. The time until the last answer gives the throughput; the
// process's thread count, read every 100 answers, gives the peak.
void BM_HeadlessTenThousandConcurrentAsyncInvokes(benchmark::State& state) {
    constexpr int kInvokes = 10'000;
    auto home = std::filesystem::temp_directory_path() / ("tavlinor-bench-async-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    {
        ipc::testing::HeadlessProcess proc(headless_exe(), home);
        if (!proc.read_line()) {
            state.SkipWithError("tavlinor-headless did not start");
            return;
        }
        std::int64_t id = 0;
        long peak = proc.status_value("Threads");
        double seconds = 0;
        for (auto _ : state) {
            std::string batch;
            for (int i = 0; i < kInvokes; ++i) {
                batch += json{{"op", "invoke"}, {"id", ++id}, {"window", "main"}, {"cmd", "native_system_run_list"}}
                             .dump();
                batch += '\n';
            }
            const auto start = std::chrono::steady_clock::now();
            if (!proc.send_raw(batch)) {
                state.SkipWithError("tavlinor-headless stopped reading");
                break;
            }
            int answered = 0;
            while (answered < kInvokes) {
                auto line = proc.read_line(std::chrono::seconds(120));
                if (!line) break;
                if (line->contains("event") || !line->contains("id")) continue;
                if ((*line)["ok"] != true) break;
                if (++answered % 100 == 0) peak = std::max(peak, proc.status_value("Threads"));
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (answered < kInvokes) {
                state.SkipWithError("an invoke was not answered, or failed");
                break;
            }
        }
        if (seconds > 0)
            state.counters["invokes_per_s"] = static_cast<double>(kInvokes) * state.iterations() / seconds;
        state.counters["peak_threads"] = static_cast<double>(peak);
    }
    std::filesystem::remove_all(home);
}

}  // namespace

BENCHMARK(BM_DispatchSyncNoArguments)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_DispatchSyncNonceRequest)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_HeadlessInvokeRoundTrip)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_HeadlessTenThousandConcurrentAsyncInvokes)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
