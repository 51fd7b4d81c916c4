#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/ipc/ipc.hpp"
#include "support/harness.hpp"
#include "features/recoverable_files/file_quarantine_commands.hpp"
#include "features/workspace_files/fixture.hpp"

using fixture::TempDir;

namespace {

struct Commands : ::testing::Test {
    TempDir home;
    std::string docs = home / "Documents";
    std::unique_ptr<ipc::testing::Harness> h;
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        fixture::mkdirs(docs + "/notes", 0755);
        ::chmod(docs.c_str(), 0755);
        fixture::write_file(docs + "/notes/today.md", "# today\n", 0640);
        ipc::register_all_commands();
        h = std::make_unique<ipc::testing::Harness>();
    }
    ipc::testing::Answer call(const char* cmd, nlohmann::json request, std::string window = "main") {
        return h->invoke(cmd, {{"request", std::move(request)}}, window);
    }
};

TEST_F(Commands, QuarantineAndRestoreThroughTheApprovalSlot) {
    auto prep = call("native_file_quarantine_prepare",
                     {{"folder", "documents"}, {"path", "notes/today.md"}, {"archiveId", nullptr}, {"acceptFileRead", true}});
    ASSERT_TRUE(prep.ok) << prep.value;
    auto summary = prep.value["summary"];
    EXPECT_EQ(summary["operation"], "quarantine_selected_file");
    EXPECT_EQ(call("native_file_quarantine_confirm", {{"nonce", "wrong"}}).value,
              "Browser approval does not match; prepare again");
    auto done = call("native_file_quarantine_confirm", {{"nonce", prep.value["nonce"]}});
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value["recovery"], summary);
    EXPECT_FALSE(fixture::exists(docs + "/notes/today.md"));

    auto restore = call("native_file_quarantine_prepare", {{"folder", "documents"},
                                                           {"path", "notes/today.md"},
                                                           {"archiveId", summary["archiveId"]},
                                                           {"acceptFileRead", true}});
    ASSERT_TRUE(restore.ok) << restore.value;
    EXPECT_EQ(restore.value["summary"]["operation"], "restore_selected_file");
    auto cancelled = call("native_file_quarantine_cancel", {{"nonce", restore.value["nonce"]}});
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_EQ(cancelled.value["status"], "pending_cancelled");
    EXPECT_EQ(cancelled.value["notice"], "Cancellation cannot undo an already-moved file; preserve recovery locations.");
    EXPECT_FALSE(call("native_file_quarantine_confirm", {{"nonce", restore.value["nonce"]}}).ok);

    auto again = call("native_file_quarantine_prepare", {{"folder", "documents"},
                                                         {"path", "notes/today.md"},
                                                         {"archiveId", summary["archiveId"]},
                                                         {"acceptFileRead", true}});
    ASSERT_TRUE(again.ok);
    auto back = call("native_file_quarantine_confirm", {{"nonce", again.value["nonce"]}});
    ASSERT_TRUE(back.ok) << back.value;
    EXPECT_EQ(back.value["restored"], true);
    EXPECT_EQ(fixture::read_file(docs + "/notes/today.md"), "# today\n");
}

TEST_F(Commands, RefusalsBeforeAnyFileIsOpened) {
    nlohmann::json base = {{"folder", "documents"}, {"path", "notes/today.md"}, {"acceptFileRead", true}};
    auto with = [&](const char* k, nlohmann::json v) {
        auto r = base;
        r[k] = std::move(v);
        return r;
    };
    EXPECT_EQ(call("native_file_quarantine_prepare", with("acceptFileRead", false)).value,
              "Explicit current selected data-file read/hash review required");
    EXPECT_EQ(call("native_file_quarantine_prepare", with("folder", "desktop")).value, "Host Documents/Downloads only");
    auto extra = call("native_file_quarantine_prepare", with("mode", 1));
    EXPECT_FALSE(extra.ok);
    EXPECT_NE(extra.value.get<std::string>().find("unknown field `mode`"), std::string::npos);
    EXPECT_EQ(h->invoke("native_file_quarantine_prepare", {{"request", base}}, "main", "tavlinor-app://localhost/pet").value,
              "Native agent requires the main application page");
    EXPECT_EQ(call("native_file_quarantine_cancel", {{"nonce", "none"}}).value,
              "Browser approval is no longer pending or running");
    EXPECT_TRUE(fixture::exists(docs + "/notes/today.md"));
}

TEST_F(Commands, RecoveryInspectIsReadOnlyAndChecksItsCaller) {
    std::string op = "notes/.tavlinor-replace-6f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b";
    fixture::mkdirs(docs + "/" + op);
    fixture::write_file(docs + "/" + op + "/original.snapshot", "# today\n", 0600);
    auto r = call("native_replace_recovery_inspect", {{"folder", "documents"}, {"operation", op}, {"target", "notes/today.md"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["snapshot"]["status"], "observed");
    EXPECT_EQ(r.value["journal"]["status"], "missing");
    auto arr = call("native_replace_recovery_inspect", nlohmann::json::array({"downloads", op, "notes/today.md"}));
    EXPECT_EQ(arr.value, "No such file or directory (os error 2)");  // no Downloads folder here
    EXPECT_EQ(call("native_replace_recovery_inspect", {{"folder", "Documents"}, {"operation", op}, {"target", "x.txt"}}).value,
              "Only Documents/Downloads folders are supported");
    EXPECT_FALSE(call("native_replace_recovery_inspect", {{"folder", "documents"}, {"operation", op}}).ok);
}

TEST(CommandsEndToEnd, QuarantineThroughTavlinorHeadless) {
    TempDir home;
    std::string docs = home / "Documents";
    fixture::mkdirs(docs, 0755);
    fixture::write_file(docs + "/report.txt", "numbers\n", 0600);
    ipc::testing::HeadlessProcess p(std::string(TAVLINOR_BINARY_DIR) + "/tavlinor-headless", home.path());
    auto invoke = [&](int id, const char* cmd, nlohmann::json request) {
        p.send({{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"payload", {{"request", request}}}});
        auto reply = p.read_reply(id);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(nlohmann::json());
    };
    auto prep = invoke(1, "native_file_quarantine_prepare",
                       {{"folder", "documents"}, {"path", "report.txt"}, {"acceptFileRead", true}});
    ASSERT_EQ(prep["ok"], true) << prep;
    auto done = invoke(2, "native_file_quarantine_confirm", {{"nonce", prep["value"]["nonce"]}});
    ASSERT_EQ(done["ok"], true) << done;
    EXPECT_EQ(done["value"]["moved"], true);
    EXPECT_FALSE(fixture::exists(docs + "/report.txt"));
    std::string archive = prep["value"]["summary"]["archiveDirectory"];
    EXPECT_EQ(fixture::read_file(archive + "/payload"), "numbers\n");
}

}  // namespace
