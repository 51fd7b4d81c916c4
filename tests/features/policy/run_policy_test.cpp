#include <gtest/gtest.h>

#include <filesystem>

#include "features/policy/policy_upgrade.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/policy/policy_fixture.hpp"
#include "features/workspace_files/api/file_text.hpp"

using namespace native_global_policy;
using policy_test::error_of;
using policy_test::ScopedEnv;
using policy_test::TempRoot;
namespace fs = std::filesystem;

namespace {

NativeMainActor direct_actor(const std::string& run) {
    auto a = NativeMainActor::after_verified_main_window(run).value();
    return std::move(a).with_policy_upgrade_ingress(DirectPolicyIngress{run}).value();
}

class RunPolicy : public ::testing::Test {
protected:
    ScopedEnv no_override{"ZUVODOZE_CONFIG_PATH", nullptr};
    TempRoot root;
    void config(const std::string& bytes) {
        fs::create_directories(root.path() + "/zuvodoze");
        ::chmod((root.path() + "/zuvodoze").c_str(), 0755);
        root.write_config(bytes);
    }
    NativeRunPolicy main_policy(const std::string& run = "run-1") {
        auto actor = direct_actor(run);
        return NativeRunPolicy::load_for_main_actor(root.path(), run, std::nullopt, actor).value();
    }
};

}  // namespace

TEST_F(RunPolicy, GrantsFollowTheFileOnDisk) {
    EXPECT_EQ(error_of(NativeRunPolicy::load_for_actor(root.path(), std::string(129, 'r'), std::nullopt, nullptr,
                                                       std::nullopt)),
              "Invalid host policy run");
    auto policy = NativeRunPolicy::load_for_actor(root.path(), "run-1", std::nullopt, nullptr, std::nullopt).value();
    EXPECT_EQ(policy.allowed_tool_names().size(), 110u);
    auto grant = policy.for_tool("run-1", "command").value();
    EXPECT_EQ(grant.tool, "command");
    EXPECT_TRUE(grant.verify_execution("run-1").has_value());
    EXPECT_EQ(error_of(grant.verify_execution("run-2")), "Wrong host policy grant run");
    EXPECT_EQ(error_of(policy.grant("run-2", "read")), "Wrong host policy run");

    config("{}");
    EXPECT_EQ(error_of(policy.grant("run-1", "read")),
              "Saved policy changed during this run; start a new run for fresh approval");
    EXPECT_EQ(error_of(grant.verify_execution("run-1")),
              "Saved policy changed after approval; no tool execution, start a new run");

    auto fresh = NativeRunPolicy::load_for_actor(root.path(), "run-1", std::nullopt, nullptr, std::nullopt).value();
    config("{}");  // identical bytes: nothing changes
    EXPECT_TRUE(fresh.grant("run-1", "read").has_value());
    config("{} ");
    EXPECT_FALSE(fresh.grant("run-1", "read").has_value());

    config(R"({"tools":{"deny":["exec"]}})");
    auto denied = NativeRunPolicy::load_for_actor(root.path(), "run-1", std::nullopt, nullptr, std::nullopt).value();
    EXPECT_EQ(error_of(denied.grant("run-1", "command")),
              "Saved policy blocks command (restricted or unsupported configuration); explicit approval cannot "
              "override this policy");
    EXPECT_EQ(error_of(denied.grant("run-1", "exec")), "Unsupported native policy target");
}

TEST_F(RunPolicy, DirectMainOnlyFamilies) {
    auto worker = NativeRunPolicy::load_for_actor(root.path(), "run-1", std::nullopt, nullptr, std::nullopt).value();
    EXPECT_EQ(error_of(worker.for_tool("run-1", "desktop_click")),
              "Desktop press requires a fresh explicit direct-main-run permit");
    EXPECT_EQ(error_of(worker.for_tool("run-1", "sessions_send")), "Delegation is direct-main only");
    EXPECT_EQ(error_of(worker.for_tool("run-1", "open_existing_document")),
              "Created reveal requires exact direct Main actor");

    auto a = direct_actor("run-1");
    NativeMainActor::Consents consents;
    consents.window_focus = true;
    a = std::move(a).with_consents(consents).value();
    a = std::move(a).with_capture_opt_in().value();
    a = std::move(a).with_desktop_opt_in().value();
    EXPECT_EQ(error_of(worker.for_window_focus("run-1", a)), "Window focus is Direct Main only");
    EXPECT_EQ(error_of(worker.for_calendar("run-1", a, "calendar_list")), "Calendar unavailable to this origin");

    auto main = NativeRunPolicy::load_for_main_actor(root.path(), "run-1", std::nullopt, a).value();
    EXPECT_TRUE(main.for_tool("run-1", "sessions_send").has_value());
    EXPECT_TRUE(main.for_window_focus("run-1", a).has_value());
    EXPECT_TRUE(main.for_desktop_press("run-1", *a.desktop_permit()).has_value());
    EXPECT_EQ(error_of(main.for_calendar("run-1", a, "calendar_feed")), "Calendar unavailable to this origin");
    auto other = direct_actor("run-2");
    EXPECT_EQ(error_of(main.for_calendar("run-1", other, "calendar_delete")),
              "Calendar requires its exact direct main actor");
    EXPECT_EQ(error_of(main.for_skill_run("run-1", other)), "Workflow creation requires exact direct main actor");
    EXPECT_TRUE(main.for_capture("run-1", a.capture_permit()).has_value());
    ASSERT_TRUE(a.capture_permit()->consume("run-1").has_value());
    EXPECT_EQ(error_of(main.for_capture("run-1", a.capture_permit())), std::string("Desktop consent is for one primary-display capture in this exact new main run only"));

    config(R"({"tools":{"deny":["capture_prepare"]}})");
    auto b = std::move(direct_actor("run-3")).with_capture_opt_in().value();
    auto narrowed = NativeRunPolicy::load_for_main_actor(root.path(), "run-3", std::nullopt, b).value();
    EXPECT_EQ(error_of(narrowed.for_document_viewer("run-3", b.capture_permit())),
              "Saved policy blocks capture_prepare (restricted or unsupported configuration); explicit approval cannot "
              "override this policy");
    EXPECT_EQ(error_of(NativeRunPolicy::load_for_main_actor(root.path(), "run-9", std::nullopt, b)),
              "Native main actor belongs to another run");
    EXPECT_EQ(error_of(NativeRunPolicy::load_for_direct_main(root.path(), "run-3", std::nullopt, b,
                                                             DirectPolicyIngress{"run-4"})),
              "Direct policy ingress belongs to another run");
}

TEST_F(RunPolicy, UpgradeReceiptOnlyForDirectMain) {
    const std::string eligible = R"({"hooks":{"internal":{"enabled":false}}})";
    config(eligible);
    const std::string refused = "Configured hooks requires a native importer; model tools are unavailable";
    auto a = direct_actor("run-1");
    EXPECT_EQ(error_of(NativeRunPolicy::load_for_main_actor(root.path(), "run-1", std::nullopt, a)), refused);
    ASSERT_TRUE(std::move(*native_policy_upgrade::Prepared::create(root.path())).execute(nullptr).has_value());
    auto direct = NativeRunPolicy::load_for_direct_main(root.path(), "run-1", std::nullopt, a, DirectPolicyIngress{"run-1"});
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_TRUE(direct->upgrade_binding().has_value());
    EXPECT_EQ(direct->config_snapshot(), eligible);
    auto grant = direct->grant("run-1", "read").value();
    EXPECT_TRUE(grant.verify_execution("run-1").has_value());
    // Worker runs and non-direct main runs never use the receipt.
    EXPECT_EQ(error_of(NativeRunPolicy::load_for_main_actor(root.path(), "run-1", std::nullopt, a)), refused);
    EXPECT_EQ(error_of(NativeRunPolicy::load_for_actor(root.path(), "run-1", std::nullopt, nullptr, std::nullopt)),
              refused);
    // A copy with the same bytes is another inode.
    fs::copy_file(root.config_path(), root.config_path() + ".copy");
    fs::rename(root.config_path() + ".copy", root.config_path());
    EXPECT_EQ(error_of(grant.verify_execution("run-1")), "Policy source identity/bytes changed");
}

TEST_F(RunPolicy, MemorySnapshotAndFingerprint) {
    auto policy = main_policy();
    auto grant = policy.grant("run-1", "memory_search").value();
    EXPECT_TRUE(grant.verify_memory_snapshot(root.path(), "run-1", "memory_search", std::nullopt).has_value());
    EXPECT_EQ(error_of(grant.verify_memory_snapshot(root.path(), "run-1", "memory_get", std::nullopt)),
              "Memory adapter and host policy snapshot do not match");
    EXPECT_EQ(error_of(grant.verify_memory_snapshot(root.path() + "/missing", "run-1", "memory_search", std::nullopt)),
              "Memory policy root unavailable");

    EXPECT_EQ(review_fingerprint(root.path()).value(), file_text::sha256_hex("absent"));
    config("");
    EXPECT_EQ(review_fingerprint(root.path()).value(), file_text::sha256_hex("present"));
    config("{}");
    EXPECT_EQ(review_fingerprint(root.path()).value(), file_text::sha256_hex("present{}"));
}

TEST_F(RunPolicy, ChildSnapshot) {
    auto worker = NativeRunPolicy::load_for_actor(root.path(), "run-1", std::nullopt, nullptr, std::nullopt).value();
    EXPECT_EQ(error_of(ChildPolicySnapshot::capture_from_parent(worker, "run-1", std::nullopt)),
              "Only a native Main policy can be a child parent");

    config(R"({"tools":{"deny":["browser"]}})");
    auto parent = main_policy();
    EXPECT_EQ(error_of(ChildPolicySnapshot::capture_from_parent(parent, "run-2", std::nullopt)),
              "Parent run/model proof mismatch");
    auto snapshot = ChildPolicySnapshot::capture_from_parent(parent, "run-1", std::nullopt).value();
    EXPECT_EQ(snapshot.allowed_names().size(), 20u);
    EXPECT_FALSE(snapshot.allowed_names().contains("browser"));

    auto child = snapshot.bind_child("child-1", "run-1", std::nullopt).value();
    EXPECT_FALSE(child.main());
    EXPECT_EQ(error_of(child.for_tool("child-1", "sessions_spawn")), "Delegation is direct-main only");
    for (std::string bad : {std::string("run-1"), std::string(129, 'c')})
        EXPECT_EQ(error_of(snapshot.bind_child(bad, "run-1", std::nullopt)), "Child run, parent or model identity changed");

    fs::create_directory_symlink(root.path(), root.path() + "-alias");
    EXPECT_TRUE(snapshot.verify(root.path() + "-alias", "run-1", std::nullopt).has_value());
    fs::remove(root.path() + "-alias");
    EXPECT_EQ(error_of(snapshot.verify(root.path(), "run-1", std::string("gpt-5"))), "Child parent/root/model proof mismatch");

    config(R"({"tools":{"deny":["read"]}})");
    EXPECT_EQ(error_of(snapshot.bind_child("child-2", "run-1", std::nullopt)), "Saved child policy changed after review");
    EXPECT_EQ(error_of(snapshot.verify(root.path(), "run-1", std::nullopt)), "Saved child policy changed after review");
}

TEST_F(RunPolicy, ChildFingerprintBytes) {
    auto snapshot = ChildPolicySnapshot::capture_from_parent(main_policy("run-7"), "run-7", std::nullopt).value();
    std::string expected("native-child-policy-v1");
    expected.push_back('\0');
    expected.push_back('\1');
    expected += std::string("\x05\0\0\0\0\0\0\0", 8) + "run-7";
    expected.push_back('\0');
    expected.push_back('\0');
    EXPECT_EQ(snapshot.fingerprint(), file_text::sha256_hex(expected));
}
