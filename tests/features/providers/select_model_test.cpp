#include <gtest/gtest.h>

#include "features/providers/fake_servers.hpp"
#include "support/harness.hpp"
#include "core/ipc/ipc.hpp"
#include "core/tools/execution_admission.hpp"

using nlohmann::json;

namespace {

json invoke(ipc::testing::HeadlessProcess& p, int id, const std::string& window, const json& payload) {
    p.send(json{{"op", "invoke"}, {"id", id}, {"window", window}, {"cmd", "native_agent_select_model"},
                {"payload", payload}});
    auto reply = p.read_reply(id);
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : json();
}

}  // namespace

TEST(SelectModelCommand, AnswersThroughTheHeadlessApplication) {
    auto home = test_support::temp_dir("select-model");
    {
        ipc::testing::HeadlessProcess p(std::filesystem::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home);
        json ok = invoke(p, 1, "main", {{"request", {{"modelId", "gemma4-e2b"}}}});
        ASSERT_EQ(ok["ok"], true) << ok.dump();
        EXPECT_EQ(ok["value"]["activeModelId"], "gemma4-e4b");
        EXPECT_EQ(ok["value"]["models"][0]["id"], "gemma4-e4b");

        json cloud = invoke(p, 2, "main", {{"request", {{"modelId", "gpt-5"}}}});
        EXPECT_EQ(cloud["ok"], false);
        EXPECT_EQ(cloud["error"], "Selected model is unavailable on this device.");

        json unknown = invoke(p, 3, "main", {{"request", {{"modelId", "llama"}}}});
        EXPECT_EQ(unknown["error"], "Unsupported native provider model.");

        json missing = invoke(p, 4, "main", {{"request", json::object()}});
        EXPECT_EQ(missing["ok"], false);
        EXPECT_NE(missing["error"].get<std::string>().find("missing field `modelId`"), std::string::npos)
            << missing.dump();
    }
    // The settings file holds the normalised Standard model.
    bool found = false;
    for (auto& e : std::filesystem::recursive_directory_iterator(home))
        if (e.path().filename() == "settings.json") {
            found = true;
            EXPECT_EQ(json::parse(test_support::read_file(e.path()))["activeModelId"], "gemma4-e4b");
        }
    EXPECT_TRUE(found);
    std::filesystem::remove_all(home);
}

TEST(SelectModelCommand, RefusedWhileAnotherOwnerHoldsTheApplication) {
    ipc::register_all_commands();
    // The command resolves the storage layout from the environment, as the application does.
    auto home = test_support::temp_dir("select-guard");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ipc::testing::Harness h(ipc::testing::Harness::Options{.data_dir = home});
    auto run = shared_execution_admission::acquire(shared_execution_admission::Owner::NativeRun);
    ASSERT_TRUE(run.has_value()) << run.error();
    auto busy = h.invoke("native_agent_select_model", {{"request", {{"modelId", "gemma4-e4b"}}}});
    EXPECT_FALSE(busy.ok);
    // The settings guard passes the execution gate's own refusal on unchanged.
    EXPECT_EQ(busy.value,
              "Another execution owns the application (NativeRun); wait for completion or inspect an abandoned "
              "execution");
    auto other = h.invoke("native_agent_select_model", {{"request", {{"modelId", "gemma4-e4b"}}}}, "pet",
                          "tavlinor-app://localhost/pet");
    EXPECT_FALSE(other.ok);
    run = base::fail("released");
    auto ok = h.invoke("native_agent_select_model", {{"request", {{"modelId", "gemma4-e4b"}}}});
    EXPECT_TRUE(ok.ok) << ok.value.dump();
    EXPECT_TRUE(std::filesystem::exists(home / "ai.tavlinor.desktop" / "vault" / "settings.json"));
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(home);
}
