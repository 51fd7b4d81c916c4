#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "approvals/approval_slot_commands.hpp"
#include "approvals/native_browser_ui_approval.hpp"

namespace nb = native_browser_ui_approval;
namespace asc = approval_slot_commands;
using namespace std::chrono_literals;

namespace {

void put_pending(nb::SlotId id, const std::string& nonce) {
    auto& core = nb::detail::core(id);
    ASSERT_TRUE(core.begin_prepare(false));
    ASSERT_TRUE(core.store(false, std::make_unique<nb::detail::Box>(), nonce, 60s));
    core.end_prepare();
}

TEST(SlotCommands, CancelWithdrawsPendingThenAsksRunningToStop) {
    ASSERT_EQ(asc::cancel_commands().size(), 9u);
    const std::string nonce = "0c6f1f7e-8d1b-4b7a-9a51-3d3f0a9e2b11";
    for (const auto& command : asc::cancel_commands()) {
        SCOPED_TRACE(std::string(command.name));
        auto expect = [&](std::string_view status) {
            nlohmann::json want = {{"status", status}};
            if (command.notice) want["notice"] = *command.notice;
            return want;
        };
        put_pending(command.slot, nonce);
        EXPECT_EQ(asc::cancel(command, "0C6F1F7E-8D1B-4B7A-9A51-3D3F0A9E2B11").error(),
                  nb::kNotPendingOrRunning);
        EXPECT_EQ(asc::cancel(command, nonce).value(), expect("pending_cancelled"));
        EXPECT_EQ(asc::cancel(command, nonce).error(), nb::kNotPendingOrRunning);

        put_pending(command.slot, nonce);
        auto claimed = nb::detail::core(command.slot).claim(nonce, true);
        ASSERT_TRUE(claimed);
        EXPECT_EQ(asc::cancel(command, "other").error(), nb::kNotPendingOrRunning);
        EXPECT_FALSE(claimed->cancel->load());
        EXPECT_EQ(asc::cancel(command, nonce).value(), expect("cancellation_requested"));
        EXPECT_EQ(asc::cancel(command, nonce).value(), expect("cancellation_requested"));
        EXPECT_TRUE(claimed->cancel->load());
        nb::finish(command.slot, nonce);
    }
    EXPECT_FALSE(asc::find_cancel("native_named_session_cancel")->notice.has_value());
    EXPECT_EQ(asc::find_cancel("native_escape_cancel")->notice, asc::find_cancel("native_visual_drag_cancel")->notice);
}

TEST(SlotCommands, StatusAnswersAFixedScope) {
    ASSERT_EQ(asc::status_commands().size(), 6u);
    auto close = asc::status(*asc::find_status("native_window_close_status"));
    EXPECT_EQ(close.dump(),
              R"({"scope":"one reviewed native window close request, not forced quit, keyboard shortcut or dialog acceptance","supported":true})");
    for (const auto& command : asc::status_commands()) {
        auto answer = asc::status(command);
        EXPECT_EQ(answer.at("supported"), true);
        EXPECT_EQ(answer.at("scope"), command.scope);
    }
}

}  // namespace
