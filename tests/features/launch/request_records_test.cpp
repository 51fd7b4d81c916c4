// The approve and cancel commands name their request records in the reader's
// refusals as the front end knows them.
#include <gtest/gtest.h>

#include "core/ipc/ipc.hpp"
#include "support/harness.hpp"

using nlohmann::json;

namespace {

TEST(RequestRecords, RefusalsNameTheRecordOfTheCommand) {
    ipc::register_all_commands();
    ipc::testing::Harness h;
    struct Case { const char* command; json request; std::string message; } cases[] = {
        {"native_agent_approve", 5,
         "invalid args `request` for command `native_agent_approve`: invalid type: integer `5`, expected struct "
         "NativeApprovalRequest"},
        {"native_worker_approve", "x",
         "invalid args `request` for command `native_worker_approve`: invalid type: string \"x\", expected struct "
         "NativeApprovalRequest"},
        {"native_agent_cancel", true,
         "invalid args `request` for command `native_agent_cancel`: invalid type: boolean `true`, expected struct "
         "NativeCancelRequest"},
        {"native_worker_cancel", 5,
         "invalid args `request` for command `native_worker_cancel`: invalid type: integer `5`, expected struct "
         "NativeCancelRequest"},
    };
    for (auto& c : cases) {
        auto answer = h.invoke(c.command, json{{"request", c.request}});
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.value, c.message) << c.command;
    }
}

}  // namespace
