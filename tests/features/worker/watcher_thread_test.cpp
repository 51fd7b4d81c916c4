// The answer check's time limit is watched on a thread of its own name, alive
// while the check's model call runs and gone once it returns.

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "features/worker/model_call.hpp"
#include "features/worker/worker_fixture.hpp"
#include "support/harness.hpp"
#include "support/wait.hpp"

namespace w = native_agent::worker;
using nlohmann::json;

namespace {

std::size_t threads_named(const char* name) {
    auto threads = ipc::testing::thread_names(::getpid());
    return std::count_if(threads.begin(), threads.end(), [&](const auto& t) { return t.name == name; });
}

class AnswerCheckWatcher : public worker_test::WorkerApp {};

TEST_F(AnswerCheckWatcher, RunsOnANamedThreadThatEndsWithTheCall) {
    // A reply that never ends: only the check's time limit ends the call.
    script(json{{"default",
                 {{"directive", {{"type", "final"}, {"text", "late"}}}, {"hang", true}, {"no_content_length", true}}}});
    auto run = std::make_shared<native_agent_core::NativeRun>(base::uuid_v4(), native_agent_core::RunKind::main);
    run->audit_mark.store(true);
    w::TurnContext ctx;
    ctx.app = app;
    ctx.paths = paths;
    ctx.run = run;
    ctx.session = std::make_shared<native_agent::SharedProviderSession>();
    ctx.host_model = native_agent::HostPolicyModel::load(paths);
    ctx.request_text = "hi";
    ctx.deadline = base::clock().mono() + std::chrono::seconds(3);

    const std::size_t before = threads_named("tav-check-limit");
    std::optional<Result<json>> reply;
    std::thread caller([&] {
        reply = w::call_model_on_session(ctx,
                                         {json{{"role", "system"}, {"content", "You are a test."}},
                                          json{{"role", "user"}, {"content", "hi"}}},
                                         true);
    });
    const bool seen =
        test_support::wait_until([&] { return threads_named("tav-check-limit") == before + 1; }, std::chrono::seconds(10));
    caller.join();
    EXPECT_TRUE(seen) << "no thread named tav-check-limit while the check ran";
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), "Answer check timed out");
    EXPECT_EQ(threads_named("tav-check-limit"), before);
}

}  // namespace
