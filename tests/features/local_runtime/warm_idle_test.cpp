#include "features/local_runtime/api/warm_idle.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace {

using namespace std::chrono_literals;

int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name.substr(0, 15)) ++n;  // the system keeps 15 bytes
    }
    return n;
}

TEST(WarmIdle, OneWatcherThatEndsWithTheApplication) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            native_warm_idle::watch();
            native_warm_idle::watch();
            const int running = threads_named("tav-idle-runtime");
            base::shutdown_runtime(10s);
            std::fprintf(stderr, "running=%d after=%d\n", running, threads_named("tav-idle-runtime"));
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "running=1 after=0");
}

}  // namespace
