#include "features/local_runtime/api/warm_idle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "support/harness.hpp"

namespace {

using namespace std::chrono_literals;

int threads_named(const std::string& name) {
    auto names = ipc::testing::thread_names(::getpid());
    return static_cast<int>(std::count_if(names.begin(), names.end(),
                                          [&](const auto& t) { return t.name == name.substr(0, 15); }));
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
