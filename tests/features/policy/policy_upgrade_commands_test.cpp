#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/clock.hpp"
#include "core/ipc/ipc.hpp"
#include "support/harness.hpp"
#include "core/run/run_slot.hpp"
#include "features/policy/policy_fixture.hpp"
#include "core/vault/state.hpp"


using nlohmann::json;
using policy_test::ScopedEnv;
using policy_test::TempRoot;
namespace fs = std::filesystem;

namespace {

const std::string kEligible = R"({"hooks":{"internal":{"enabled":false}}})";

class PolicyUpgradeCommands : public ::testing::Test {
protected:
    TempRoot home;
    ScopedEnv xdg{"XDG_DATA_HOME", home.path().c_str()};
    ScopedEnv override_var{"ZUVODOZE_CONFIG_PATH", nullptr};
    ipc::testing::Harness h;
    std::string vault;

    void SetUp() override {
        ipc::register_all_commands();
        vault = support::state::storage_paths().value().root.string();
        fs::create_directory(vault + "/zuvodoze");
        ::chmod((vault + "/zuvodoze").c_str(), 0755);
        std::ofstream(vault + "/zuvodoze/zuvodoze.json") << kEligible;
        ::chmod((vault + "/zuvodoze/zuvodoze.json").c_str(), 0644);
    }
    ipc::testing::Answer call(const char* cmd, json request = nullptr) {
        json payload = json::object();
        if (!request.is_null()) payload["request"] = request;
        return h.invoke(cmd, payload);
    }
    std::string prepare() {
        auto a = call("native_policy_upgrade_prepare");
        EXPECT_TRUE(a.ok) << a.value;
        return a.ok ? a.value["nonce"].get<std::string>() : "";
    }
};

}  // namespace

TEST_F(PolicyUpgradeCommands, PrepareConfirmStores) {
    auto prepared = call("native_policy_upgrade_prepare");
    ASSERT_TRUE(prepared.ok) << prepared.value;
    EXPECT_EQ(prepared.value["summary"]["allowedGenericToolNames"].size(), 110u);
    EXPECT_EQ(prepared.value["summary"]["changedPointer"], "/hooks/internal/enabled");
    auto done = call("native_policy_upgrade_confirm", {{"nonce", prepared.value["nonce"]}});
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value["transitionStored"], true);
    EXPECT_TRUE(fs::exists(done.value["receiptPath"].get<std::string>()));
    EXPECT_FALSE(native_agent::SETTINGS_BUSY.load());
    EXPECT_EQ(call("native_policy_upgrade_prepare").value,
              "An earlier transition artifact exists for this exact config; nothing overwritten. Keep restrictions or "
              "inspect its private backup locally.");
}

TEST_F(PolicyUpgradeCommands, NoncesExpiryAndCancel) {
    base::ScopedManualClock manual;
    const std::string first = prepare();
    const std::string second = prepare();
    EXPECT_EQ(call("native_policy_upgrade_confirm", {{"nonce", first}}).value,
              "Browser approval does not match; prepare again");

    const std::string third = prepare();
    EXPECT_EQ(call("native_policy_upgrade_cancel", {{"nonce", third}}).value, json({{"state", "pending_cancelled"}}));
    EXPECT_EQ(call("native_policy_upgrade_confirm", {{"nonce", third}}).value,
              "Browser approval does not match; prepare again");
    EXPECT_EQ(call("native_policy_upgrade_cancel", {{"nonce", "nothing"}}).value,
              "Browser approval is no longer pending or running");

    const std::string late = prepare();
    manual->advance(std::chrono::seconds(61));
    EXPECT_EQ(call("native_policy_upgrade_confirm", {{"nonce", late}}).value, "Browser approval expired; prepare again");
    EXPECT_FALSE(fs::exists(vault + "/native-policy-upgrade-v1"));
}

TEST_F(PolicyUpgradeCommands, BusySettingsConsumeThePreparedUpgrade) {
    const std::string nonce = prepare();
    native_agent::SETTINGS_BUSY.store(true);
    EXPECT_EQ(call("native_policy_upgrade_confirm", {{"nonce", nonce}}).value,
              "Finish the active native operation before changing settings");
    native_agent::SETTINGS_BUSY.store(false);
    EXPECT_EQ(call("native_policy_upgrade_confirm", {{"nonce", nonce}}).value,
              "Browser approval does not match; prepare again");
    EXPECT_FALSE(fs::exists(vault + "/native-policy-upgrade-v1"));
}

TEST_F(PolicyUpgradeCommands, RefusedCallersAndRequests) {
    auto other = h.invoke("native_policy_upgrade_prepare", json::object(), "main", "https://example.com/app");
    EXPECT_FALSE(other.ok);
    auto extra = call("native_policy_upgrade_confirm", {{"nonce", "n"}, {"more", 1}});
    EXPECT_FALSE(extra.ok);
    EXPECT_TRUE(extra.value.get<std::string>().starts_with("invalid args `request`")) << extra.value;
    ScopedEnv set("ZUVODOZE_CONFIG_PATH", "/elsewhere.json");
    EXPECT_EQ(call("native_policy_upgrade_prepare").value, "External policy override is unsupported; no transition");
}

TEST(PolicyUpgradeCommandsHeadless, PrepareAndCancelThroughTheExecutable) {
    TempRoot home;
    ipc::testing::HeadlessProcess p(fs::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home.path());
    auto invoke = [&](int id, const char* cmd, json payload) {
        p.send({{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"payload", payload}});
        return p.read_reply(id).value_or(json());
    };
    // Without a configuration there is nothing to upgrade.
    auto prepared = invoke(1, "native_policy_upgrade_prepare", json::object());
    EXPECT_EQ(prepared["ok"], false) << prepared;
    EXPECT_EQ(prepared["error"], "Policy file unavailable or unsafe") << prepared;
    auto cancelled = invoke(2, "native_policy_upgrade_cancel", {{"request", {{"nonce", "n"}}}});
    EXPECT_EQ(cancelled["error"], "Browser approval is no longer pending or running") << cancelled;
    p.close_input();
    p.wait();
}
