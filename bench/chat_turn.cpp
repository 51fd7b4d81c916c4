// A whole chat turn through tavlinor-headless: native_agent_start with
// "hello" to the run's "done" event, against the stand-in local server that
// answers at once with a short final reply (its server kept warm between
// turns, as in a conversation). Reported as medians over many turns: the
// turn, the model call as the application measures it (the "callMs" of its
// "[tavlinor][gguf]" line on standard error, from the request to the end of
// the streamed reply) and the share of the turn spent outside the model call.

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/harness.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelText = "GGUF stand-in model for the chat benchmark\n";

std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::filesystem::path exe_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The stand-in server program, found from the build folder upwards.
std::filesystem::path stand_in() {
    for (auto dir = exe_dir(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        auto p = dir / "tools" / "fake_inference_server" / "fake_inference_server.py";
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Turn {
    double total_ms = 0, model_ms = 0;
};

// The application's standard error, read from where the last read stopped.
class ErrorLog {
public:
    explicit ErrorLog(std::filesystem::path path) : path_(std::move(path)) {}
    // The sum of "callMs" of the model-call lines written since the last call.
    double model_call_ms() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        double sum = 0;
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written: read it next time
            offset_ += line.size() + 1;
            const auto at = line.find("{\"callMs\"");
            if (line.rfind("[tavlinor][gguf] ", 0) != 0 || at == std::string::npos) continue;
            auto value = json::parse(line.substr(at), nullptr, false);
            if (value.is_object()) sum += value.value("callMs", 0.0);
        }
        return sum;
    }

private:
    std::filesystem::path path_;
    std::size_t offset_ = 0;
};

// One turn; nothing when the run did not end completed.
std::optional<Turn> turn(ipc::testing::HeadlessProcess& app, ErrorLog& log, std::int64_t id) {
    log.model_call_ms();  // skip what came before this turn
    const auto start = Clock::now();
    app.send(json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", "native_agent_start"},
                  {"payload", {{"request", {{"message", "hello"}}}}}});
    auto reply = app.read_reply(id, std::chrono::seconds(30));
    if (!reply || (*reply)["ok"] != true) {
        std::fprintf(stderr, "start: %s\n", reply ? reply->dump().c_str() : "no answer");
        return std::nullopt;
    }
    const std::string run_id = (*reply)["value"]["runId"];
    auto done = [&](const json& line) {
        if (line.value("event", "") != "tavlinor://native-agent") return false;
        const json& p = line["payload"];
        return p.value("runId", "") == run_id && p.value("type", "") == "done";
    };
    std::optional<json> end;
    for (auto& line : app.events())
        if (done(line)) end = line;
    app.events().clear();
    while (!end) {
        auto line = app.read_line(std::chrono::seconds(30));
        if (!line) return std::nullopt;
        if (done(*line)) end = *line;
    }
    const auto finished = Clock::now();
    if ((*end)["payload"].value("status", "") != "completed") {
        std::fprintf(stderr, "run ended: %s\n", end->dump().c_str());
        return std::nullopt;
    }
    Turn t;
    t.total_ms = std::chrono::duration<double, std::milli>(finished - start).count();
    t.model_ms = log.model_call_ms();
    return t;
}

void BM_ChatTurnStartToDone(benchmark::State& state) {
    const auto home = std::filesystem::temp_directory_path() / ("tavlinor-bench-chat-" + std::to_string(::getpid()));
    const auto vault = home / "ai.tavlinor.desktop" / "vault";
    std::filesystem::create_directories(vault / "native-mac-gguf-experiment-v1");
    const std::string model(kModelText);
    write(vault / "native-mac-gguf-experiment-v1" / "qwen3.5-4b-q4_k_m.gguf", model);
    write(home / "pins.json",
          json{{"qwen3.5-4b-q4_k_m.gguf", {{"size", model.size()}, {"sha256", sha256_hex(model)}}}}.dump());
    write(home / "script.json",
          json{{"default", {{"directive", {{"type", "final"}, {"text", "Hello from the stand-in"}}}, {"chunk_size", 4096}}}}
              .dump());
    ::setenv("TAVLINOR_MODEL_PINS", (home / "pins.json").c_str(), 1);
    ::setenv("TAVLINOR_LOCAL_RUNTIME_PATH", stand_in().c_str(), 1);
    ::setenv("TAVLINOR_FAKE_SCRIPT", (home / "script.json").c_str(), 1);
    ::setenv("TAVLINOR_FAKE_LOG", "/dev/null", 1);
    ::setenv("TAVLINOR_FAKE_ARGS", (home / "args.json").c_str(), 1);
    std::vector<double> totals, models, outside;
    {
        // The application's standard error goes to a file this benchmark reads.
        const int saved_stderr = ::dup(2);
        const int log_fd = ::open((home / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log_fd, 2);
        ipc::testing::HeadlessProcess app(exe_dir() / "tavlinor-headless", home);
        ::dup2(saved_stderr, 2);
        ::close(saved_stderr);
        ::close(log_fd);
        ErrorLog log(home / "stderr.log");
        if (!app.read_line(std::chrono::seconds(20))) {
            state.SkipWithError("tavlinor-headless did not start");
            return;
        }
        std::int64_t id = 0;
        if (!turn(app, log, ++id)) {  // the first turn launches the local server
            state.SkipWithError("the warm-up turn did not complete");
            return;
        }
        for (auto _ : state) {
            auto t = turn(app, log, ++id);
            if (!t) {
                state.SkipWithError("a turn did not complete");
                break;
            }
            state.SetIterationTime(t->total_ms / 1000.0);
            totals.push_back(t->total_ms);
            models.push_back(t->model_ms);
            outside.push_back(t->total_ms - t->model_ms);
        }
    }
    std::filesystem::remove_all(home);
    state.counters["median_turn_ms"] = median(totals);
    state.counters["median_model_call_ms"] = median(models);
    state.counters["median_outside_ms"] = median(outside);
    state.counters["outside_share_pct"] = median(totals) > 0 ? 100.0 * median(outside) / median(totals) : 0;
}

}  // namespace

BENCHMARK(BM_ChatTurnStartToDone)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
