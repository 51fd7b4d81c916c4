#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "features/policy/global_policy.hpp"
#include "features/policy/policy_upgrade.hpp"
#include "features/policy/policy_upgrade_store.hpp"
#include "features/policy/policy_fixture.hpp"

namespace store = native_policy_upgrade_store;
namespace up = native_policy_upgrade;
using policy_test::error_of;
using policy_test::ScopedEnv;
using policy_test::TempRoot;
namespace fs = std::filesystem;

namespace {

const std::string kEligible = R"({"hooks":{"internal":{"enabled":false}},"tools":{"profile":"coding"}})";

store::Guard live_guard() {
    return {std::make_shared<std::atomic<bool>>(false), base::mono_now() + std::chrono::seconds(60)};
}

// A vault with the configuration as the user keeps it.
struct Vault : TempRoot {
    explicit Vault(const std::string& config = kEligible) {
        fs::create_directory(path() + "/zuvodoze");
        ::chmod((path() + "/zuvodoze").c_str(), 0755);
        write_config(config);
    }
    std::string folder() const { return path() + "/native-policy-upgrade-v1"; }
    std::string content_hash() const { return up::hash(read("zuvodoze/zuvodoze.json")); }
};

bool add_named_user_acl(const std::string& path) {
    acl_t acl = acl_from_text("u::rw-,u:0:r--,g::---,m::r--,o::---");
    if (acl == nullptr) return false;
    bool ok = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    return ok;
}

}  // namespace

// ---- store ---------------------------------------------------------------

TEST(PolicyUpgradeStore, RootWalk) {
    Vault v;
    EXPECT_EQ(error_of(store::read("relative/vault", "ab.c", 10)), "Host absolute root required");
    EXPECT_EQ(error_of(store::read(v.path() + "/zuvodoze/..", "ab.c", 10)), "Invalid host root");
    fs::create_directory_symlink(v.path(), v.path() + "-link");
    EXPECT_EQ(error_of(store::read(v.path() + "-link", "ab.c", 10)), "Policy file unavailable or unsafe");
    fs::remove(v.path() + "-link");
    ::chmod(v.path().c_str(), 0775);
    EXPECT_EQ(error_of(store::read(v.path(), "ab.c", 10)), "Policy directory ownership/mode unsafe");
    ::chmod(v.path().c_str(), 0755);
    EXPECT_EQ(store::read(v.path(), "ab.c", 10).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(v.folder()));  // reading creates nothing
}

TEST(PolicyUpgradeStore, WriteOnceReadBack) {
    Vault v;
    auto guard = live_guard();
    const std::string bytes(10'000, 'x');
    ASSERT_TRUE(store::write_new(v.path(), "0a.b", bytes, guard).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(v.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((v.folder() + "/0a.b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(store::read(v.path(), "0a.b", 10'000).value(), bytes);
    EXPECT_EQ(error_of(store::read(v.path(), "0a.b", 9'999)), "Policy file type/owner/mode/size unsafe");

    EXPECT_EQ(error_of(store::write_new(v.path(), "0a.b", "other", guard)), "Policy file unavailable or unsafe");
    EXPECT_EQ(store::read(v.path(), "0a.b", 10'000).value(), bytes);

    EXPECT_TRUE(store::write_new(v.path(), "ff", std::string(65'536, 'y'), guard).has_value());
    for (const char* bad : {"", "a/b", "a_b", "a..b", "g"})
        EXPECT_EQ(error_of(store::write_new(v.path(), bad, "x", guard)), "Invalid evidence name") << bad;
    EXPECT_EQ(error_of(store::read(v.path(), std::string(101, 'a'), 10)), "Invalid evidence name");
    EXPECT_TRUE(store::valid_name(std::string(100, 'a')));
}

TEST(PolicyUpgradeStore, RefusesBeforeCreatingAnything) {
    Vault v;
    EXPECT_EQ(error_of(store::write_new(v.path(), "aa", std::string(65'537, 'x'), live_guard())), "Evidence too large");
    store::Guard cancelled = live_guard();
    cancelled.cancel->store(true);
    EXPECT_EQ(error_of(store::write_new(v.path(), "aa", "x", cancelled)), "Policy transition cancelled or expired");
    base::ScopedManualClock manual;
    store::Guard expired{std::make_shared<std::atomic<bool>>(false), base::mono_now()};
    EXPECT_EQ(error_of(store::write_new(v.path(), "aa", "x", expired)), "Policy transition cancelled or expired");
    EXPECT_FALSE(fs::exists(v.folder()));
}

TEST(PolicyUpgradeStore, UnsafeEvidenceIsRefused) {
    Vault v;
    ASSERT_TRUE(store::write_new(v.path(), "01", "one", live_guard()).has_value());
    ASSERT_TRUE(store::write_new(v.path(), "02", "two", live_guard()).has_value());
    ASSERT_TRUE(store::write_new(v.path(), "03", "three", live_guard()).has_value());
    ::chmod((v.folder() + "/01").c_str(), 0640);
    EXPECT_EQ(error_of(store::read(v.path(), "01", 100)), "Policy file type/owner/mode/size unsafe");
    ASSERT_EQ(::link((v.folder() + "/02").c_str(), (v.folder() + "/0002").c_str()), 0);
    EXPECT_EQ(error_of(store::read(v.path(), "02", 100)), "Policy file type/owner/mode/size unsafe");
    if (add_named_user_acl(v.folder() + "/03")) {
        ::chmod((v.folder() + "/03").c_str(), 0600);  // the mask back to owner-only bits
        EXPECT_EQ(error_of(store::read(v.path(), "03", 100)), "Private extended ACL not empty");
    }
    ::chmod(v.folder().c_str(), 0750);
    EXPECT_EQ(error_of(store::read(v.path(), "0e", 100)), "Policy directory ownership/mode unsafe");
}

TEST(PolicyUpgradeStore, SourceReader) {
    Vault v;
    auto src = store::platform::source(v.path()).value();
    EXPECT_EQ(src.bytes, kEligible);
    struct stat st {};
    ASSERT_EQ(::stat(v.config_path().c_str(), &st), 0);
    EXPECT_EQ(src.identity, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    ::chmod(v.config_path().c_str(), 0664);
    EXPECT_EQ(error_of(store::platform::source(v.path())), "Policy file type/owner/mode/size unsafe");

    Vault linked;
    fs::rename(linked.path() + "/zuvodoze", linked.path() + "/real");
    fs::create_directory_symlink(linked.path() + "/real", linked.path() + "/zuvodoze");
    EXPECT_EQ(error_of(store::platform::source(linked.path())), "Policy file unavailable or unsafe");
}

// ---- upgrade -------------------------------------------------------------

TEST(PolicyUpgrade, PrepareExecuteValidate) {
    ScopedEnv env("ZUVODOZE_CONFIG_PATH", nullptr);
    Vault v;
    auto prepared = up::Prepared::create(v.path());
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    auto summary = prepared->summary();
    const std::string h = v.content_hash();
    EXPECT_EQ(summary["sourceSha256"], h);
    EXPECT_EQ(summary["sourcePath"], v.config_path());
    EXPECT_EQ(summary["snapshotPath"], v.folder() + "/" + h + ".b");
    EXPECT_EQ(summary["receiptPath"], v.folder() + "/" + h + ".c");
    EXPECT_EQ(summary["oldValue"], false);
    EXPECT_EQ(summary["requiresNewRun"], true);
    EXPECT_EQ(summary["sourceBytes"], kEligible.size());
    EXPECT_EQ(summary["allowedGenericToolNames"].size(), 8u);
    EXPECT_EQ(summary["warning"], std::string("Only the exact saved internal-hooks disabled flag is recognized as remaining disabled. Original configuration bytes, known allow/deny rules and all other restrictions remain unchanged. A private byte-for-byte backup may contain credentials; it is not shown or sent to any model. This compatibility receipt may allow previously blocked native Main tools on the next run, still with every existing effect approval. Other unsupported settings are not ignored. Child/background scopes are not upgraded. Do not edit the app-owned evidence store externally. Same-account file edits are rechecked, not an atomic OS policy transaction. Partial files remain at these exact paths; no automatic retry/overwrite/cleanup."));

    auto result = std::move(*prepared).execute(std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, (nlohmann::json{{"transitionStored", true}, {"originalUnchanged", true},
                                       {"requiresNewRun", true}, {"snapshotPath", v.folder() + "/" + h + ".b"},
                                       {"receiptPath", v.folder() + "/" + h + ".c"}}));
    EXPECT_EQ(v.read("zuvodoze/zuvodoze.json"), kEligible);
    EXPECT_EQ(v.read("native-policy-upgrade-v1/" + h + ".b"), kEligible);
    const std::string receipt = v.read("native-policy-upgrade-v1/" + h + ".c");
    EXPECT_TRUE(receipt.starts_with("{\"version\":1,\"sourceHash\":\"" + h + "\",\"sourceIdentity\":\"")) << receipt;
    EXPECT_TRUE(receipt.ends_with("\"adapter\":\"zeduvudi612-internal-hooks-disabled-exact-v1\"}")) << receipt;

    auto valid = up::validated(v.path(), kEligible).value();
    ASSERT_TRUE(valid.has_value());
    EXPECT_EQ(valid->receipt, receipt);
    EXPECT_EQ(valid->projection, R"({"hooks":{},"tools":{"profile":"coding"}})");
    EXPECT_EQ(error_of(up::Prepared::create(v.path())), "An earlier transition artifact exists for this exact config; nothing overwritten. Keep restrictions or inspect its private backup locally.");

    EXPECT_TRUE(up::verify_bound(v.path(), kEligible, receipt).has_value());
    EXPECT_EQ(error_of(up::verify_bound(v.path(), std::nullopt, receipt)), "Upgraded source absent");
    EXPECT_EQ(error_of(up::verify_bound(v.path(), kEligible, std::nullopt)),
              "Compatibility proof missing from upgraded grant");
    EXPECT_TRUE(up::verify_bound(v.path(), std::string("{}"), std::nullopt).has_value());
    EXPECT_TRUE(up::verify_bound(v.path(), std::nullopt, std::nullopt).has_value());

    // A rewritten receipt that still validates no longer matches the bound bytes.
    const std::string receipt_file = v.folder() + "/" + h + ".c";
    ::chmod(receipt_file.c_str(), 0600);
    fs::remove(receipt_file);
    v.write("native-policy-upgrade-v1/" + h + ".c", receipt + " ");
    EXPECT_EQ(error_of(up::verify_bound(v.path(), kEligible, receipt)), "Transition receipt changed; start a new run");
    fs::remove(receipt_file);
    EXPECT_EQ(error_of(up::verify_bound(v.path(), kEligible, receipt)), "Transition receipt absent");
}

TEST(PolicyUpgrade, ValidationRefusals) {
    Vault v;
    ASSERT_TRUE(std::move(*up::Prepared::create(v.path())).execute(nullptr).has_value());
    const std::string h = v.content_hash();
    const std::string receipt_name = "native-policy-upgrade-v1/" + h + ".c";
    const std::string good = v.read(receipt_name);
    auto with_receipt = [&](const std::string& text) {
        fs::remove(v.path() + "/" + receipt_name);
        v.write(receipt_name, text);
        return error_of(up::validated(v.path(), kEligible));
    };
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    EXPECT_EQ(with_receipt(edited("{", R"({"extra":1,)")), "Invalid policy transition receipt");
    EXPECT_EQ(with_receipt(edited("\"version\":1", "\"version\":256")), "Invalid policy transition receipt");
    EXPECT_EQ(with_receipt(good + "x"), "Invalid policy transition receipt");
    EXPECT_EQ(with_receipt(edited("\"version\":1", "\"version\":2")), "Unsupported or changed policy transition receipt");
    EXPECT_EQ(with_receipt(edited("-exact-v1", "-exact-v2")), "Unsupported or changed policy transition receipt");
    EXPECT_EQ(with_receipt(good + std::string(4'097 - good.size(), ' ')), "Policy file type/owner/mode/size unsafe");
    EXPECT_EQ(with_receipt(good), "");

    // An identical copy of the configuration is another inode.
    fs::copy_file(v.config_path(), v.config_path() + ".copy");
    fs::rename(v.config_path() + ".copy", v.config_path());
    ::chmod(v.config_path().c_str(), 0644);
    EXPECT_EQ(error_of(up::validated(v.path(), kEligible)), "Policy source identity/bytes changed");
}

TEST(PolicyUpgrade, MissingBackupAndPartialFailures) {
    ScopedEnv env("ZUVODOZE_CONFIG_PATH", nullptr);
    Vault v;
    ASSERT_TRUE(std::move(*up::Prepared::create(v.path())).execute(nullptr).has_value());
    fs::remove(v.folder() + "/" + v.content_hash() + ".b");
    EXPECT_EQ(error_of(up::validated(v.path(), kEligible)), "Original backup missing or changed");

    Vault changed;
    auto prepared = up::Prepared::create(changed.path()).value();
    const std::string h = changed.content_hash();
    changed.write_config(kEligible + " ");
    const std::string tail = "; transition may be partially stored. Inspect private backup " + changed.folder() + "/" +
                             h + ".b and receipt " + changed.folder() + "/" + h +
                             ".c. Original config was not overwritten; no automatic retry.";
    EXPECT_EQ(error_of(std::move(prepared).execute(nullptr)), "Original policy changed; transition refused" + tail);
    EXPECT_FALSE(fs::exists(changed.folder()));

    Vault cancelled;
    auto p2 = up::Prepared::create(cancelled.path()).value();
    EXPECT_TRUE(error_of(std::move(p2).execute(std::make_shared<std::atomic<bool>>(true)))
                    .starts_with("Policy transition cancelled or expired; transition may be partially stored."));
    EXPECT_FALSE(fs::exists(cancelled.folder()));

    ScopedEnv set("ZUVODOZE_CONFIG_PATH", "x");
    EXPECT_EQ(error_of(up::Prepared::create(cancelled.path())), "External policy override is unsupported; no transition");
}

TEST(PolicyUpgrade, IneligibleConfigurations) {
    Vault v(R"({"hooks":{"internal":{"enabled":true}}})");
    EXPECT_EQ(error_of(up::Prepared::create(v.path())),
              "Only exact hooks.internal.enabled=false with no other hook fields is eligible");
}
