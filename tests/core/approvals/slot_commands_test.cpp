#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/approvals/approval_slot_commands.hpp"
#include "core/approvals/browser_ui_approval.hpp"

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
                  "Browser approval is no longer pending or running");
        EXPECT_EQ(asc::cancel(command, nonce).value(), expect("pending_cancelled"));
        EXPECT_EQ(asc::cancel(command, nonce).error(), "Browser approval is no longer pending or running");

        put_pending(command.slot, nonce);
        auto claimed = nb::detail::core(command.slot).claim(nonce, true);
        ASSERT_TRUE(claimed);
        EXPECT_EQ(asc::cancel(command, "other").error(), "Browser approval is no longer pending or running");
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

#include "support/harness.hpp"
#include "core/ipc/ipc.hpp"

namespace {

TEST(SlotCommandsThroughDispatch, BindingAndCallerCheckComeFirst) {
    ipc::register_all_commands();
    ipc::testing::Harness h;
    const std::string nonce = "5b0c8f52-8e0e-4c5d-a2c2-0d6f5a3b9e41";
    put_pending(nb::SlotId::window_close, nonce);

    // A malformed request is refused before anything else; the item stays.
    auto extra = h.invoke("native_window_close_cancel", {{"request", {{"nonce", nonce}, {"extra", 1}}}});
    EXPECT_FALSE(extra.ok);
    auto extra_from_pet = h.invoke("native_window_close_cancel", {{"request", {{"nonce", nonce}, {"extra", 1}}}},
                                   "pet", "tavlinor-app://localhost/pet");
    EXPECT_NE(extra_from_pet.value.get<std::string>().find("invalid args `request`"), std::string::npos)
        << extra_from_pet.value;
    auto empty = h.invoke("native_window_close_cancel", {{"request", nlohmann::json::object()}});
    EXPECT_FALSE(empty.ok);
    auto pet = h.invoke("native_window_close_cancel", {{"request", {{"nonce", nonce}}}}, "pet",
                        "tavlinor-app://localhost/pet");
    EXPECT_EQ(pet.value, "Native agent requires the main application page");

    // The record may come as an array of its one field.
    auto ok = h.invoke("native_window_close_cancel", {{"request", nlohmann::json::array({nonce})}});
    ASSERT_TRUE(ok.ok) << ok.value;
    EXPECT_EQ(ok.value.dump(),
              R"({"notice":"Already requested window closing and data loss cannot be undone.","status":"pending_cancelled"})");
    auto again = h.invoke("native_window_close_cancel", {{"request", {{"nonce", nonce}}}});
    EXPECT_EQ(again.value, "Browser approval is no longer pending or running");

    auto named = h.invoke("native_named_session_cancel", {{"request", {{"nonce", nonce}}}});
    EXPECT_EQ(named.value, "Browser approval is no longer pending or running");
    auto status = h.invoke("native_escape_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value.at("scope").get<std::string>().size(), 126u);
}

}  // namespace
