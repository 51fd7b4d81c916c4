// Model-file verification throughput: the size-and-SHA-256 pass over a 1 GiB
// sparse file, against the system's sha256sum reading the same file in the
// same run. The pin is taken from sha256sum's answer, so a mismatch would show
// as a failed pass, not as a fast one.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "features/local_runtime/api/model_integrity.hpp"

namespace {

constexpr std::uint64_t kSize = 1ULL << 30;

struct Fixture {
    std::filesystem::path file;
    std::string digest;
    Fixture() {
        file = std::filesystem::temp_directory_path() / ("bench-model-" + std::to_string(::getpid()) + ".gguf");
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kSize)) != 0) std::abort();
        ::close(fd);
        digest = sha256sum();
    }
    ~Fixture() { std::filesystem::remove(file); }
    std::string sha256sum() const {
        std::string out;
        FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
        if (!p) return out;
        char buf[128];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
        return out.substr(0, 64);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_VerifyModelFile(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto r = model_integrity::verify_with_progress(f.file, kSize, f.digest);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyModelFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256sumSameFile(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (f.sha256sum() != f.digest) state.SkipWithError("sha256sum disagreed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256sumSameFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
