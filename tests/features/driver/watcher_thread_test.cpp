// The child run's watcher is a thread of its own name, alive while the child
// runs and gone once the run returns.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "features/driver/api/tool_child.hpp"
#include "support/harness.hpp"

namespace {

using namespace native_agent_core;
using Json = nlohmann::json;

std::size_t threads_named(const char* name) {
    auto threads = ipc::testing::thread_names(::getpid());
    return std::count_if(threads.begin(), threads.end(), [&](const auto& t) { return t.name == name; });
}

TEST(ChildWatcher, RunsOnANamedThreadThatEndsWithTheChild) {
    const std::size_t before = threads_named("tav-child-watch");
    std::size_t during = 0;
    ToolChildRun run;
    run.child = std::make_shared<NativeRun>("child-named", RunKind::main);
    run.task = "advise";
    run.child_deadline = base::mono_now() + std::chrono::seconds(30);
    run.job_cancel = std::make_shared<std::atomic<bool>>(false);
    run.hooks.model = [&](const Json&, const std::atomic<bool>&) -> Result<Json> {
        during = threads_named("tav-child-watch");
        return Json{{"type", "final"}, {"text", "advice"}};
    };
    auto answer = drive_tool_child(std::move(run));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(threads_named("tav-child-watch"), before);
}

}  // namespace
