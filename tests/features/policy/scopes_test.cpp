#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "features/policy/routine_read_scope.hpp"
#include "features/policy/task_scope_host.hpp"
#include "features/policy/policy_fixture.hpp"

namespace host = native_task_scope_host;
namespace routine = native_routine_read_scope;
using nlohmann::json;
using policy_test::error_of;
using policy_test::TempRoot;
namespace fs = std::filesystem;

namespace {

const host::Binding kBinding{{"run-1", "model", "provider", "policy"}};

file_text::Deadline later() { return file_text::now() + std::chrono::seconds(60); }

struct ScopeFixture : ::testing::Test {
    TempRoot workspace;
    std::atomic<bool> no_cancel{false};
    std::vector<std::string> notes;
    native_task_scope::RecoveryNote note = [this](std::string n) { notes.push_back(std::move(n)); };

    host::supported::Grant grant(std::vector<std::string> names) {
        auto preview = host::supported::Preview::create(workspace.path(), std::move(names), "write notes", kBinding,
                                                        later());
        EXPECT_TRUE(preview.has_value()) << preview.error();
        const std::string nonce = preview->nonce();
        return std::move(*preview).approve(nonce, kBinding, no_cancel).value();
    }
    // Prepares, issues and consumes one step, then executes it.
    Result<json> step(host::supported::Grant& g, const std::string& tool, json args) {
        auto prepared = TRY(g.prepare(tool, args, kBinding, no_cancel, later()));
        auto receipt = g.issue(prepared);
        EXPECT_TRUE(receipt.has_value());
        TRY(host::ScopeReceipt(*receipt).consume(g.nonce(), no_cancel, later()));
        return g.execute(std::move(prepared), kBinding, no_cancel, later(), note);
    }
};

}  // namespace

TEST_F(ScopeFixture, PreviewChecks) {
    auto make = [&](std::vector<std::string> names, std::string task = "t", host::Binding b = kBinding) {
        return error_of(host::supported::Preview::create(workspace.path(), std::move(names), std::move(task), b, later()));
    };
    const std::string refused = "Exact host task/binding and one or two distinct new names required";
    EXPECT_EQ(make({"a.txt"}, ""), refused);
    EXPECT_EQ(make({"a.txt"}, std::string(4'097, 't')), refused);
    EXPECT_EQ(make({"a.txt", "a.txt"}), refused);
    EXPECT_EQ(make({"a.txt", "b.txt", "c.txt"}), refused);
    EXPECT_EQ(make({"a.txt"}, "t", host::Binding{{"run", "", "p", "q"}}), refused);
    for (const char* bad : {"notes.pdf", "a.b.txt", "con.txt"})
        EXPECT_TRUE(make({bad}).starts_with("Initial destination check failed: ")) << bad;
    EXPECT_EQ(make({"notes.txt", "Plan_2.md"}), "");
    EXPECT_EQ(error_of(host::supported::Preview::create(workspace.path(), {"a.txt"}, "t", kBinding, file_text::now())),
              "Original run expired");

    auto preview = host::supported::Preview::create(workspace.path(), {"a.txt"}, "t", kBinding, later()).value();
    auto summary = preview.summary("the current model");
    EXPECT_EQ(summary["files"], json({"a.txt"}));
    EXPECT_EQ(summary["maxCalls"], 8);
    EXPECT_EQ(summary["cumulativeBytes"], 65536);
    EXPECT_EQ(summary["backendNotice"], "Unix retained-handle backend");
    workspace.write("a.txt", "user's own");
    const std::string nonce = preview.nonce();
    EXPECT_EQ(error_of(std::move(preview).approve(nonce, kBinding, no_cancel)), "Destination appeared before approval");

    auto other = host::supported::Preview::create(workspace.path(), {"b.txt"}, "t", kBinding, later()).value();
    EXPECT_EQ(error_of(std::move(other).approve("wrong", kBinding, no_cancel)), "Fresh unchanged task review required");
}

TEST_F(ScopeFixture, CreateReadEditWithinBudgets) {
    auto g = grant({"a.txt", "b.txt"});
    const std::string full(16'384, 'x');
    ASSERT_TRUE(step(g, "workspace_create", {{"taskIndex", 0}, {"content", full}}).has_value());
    EXPECT_EQ(workspace.read("a.txt"), full);
    auto read = step(g, "workspace_read", {{"taskIndex", 0}});
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ((*read)["text"], full);

    const std::string replaced = std::string("y") + std::string(16'383, 'x');
    auto edited = step(g, "workspace_edit_original_content",
                       {{"taskIndex", 0}, {"old_text", std::string(16'384, 'x')}, {"new_text", replaced}});
    ASSERT_TRUE(edited.has_value()) << edited.error();
    EXPECT_EQ((*edited)["edited"], true);
    EXPECT_EQ(workspace.read("a.txt"), replaced);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(fs::path(notes[0]).filename().string().starts_with("tavlinor-task-backup-"));
    EXPECT_EQ(workspace.read(fs::path(notes[0]).filename().string()), full);

    // A second whole-file edit would charge 81,920 cumulative bytes: refused before any backup.
    auto refused = step(g, "workspace_edit_original_content",
                        {{"taskIndex", 0}, {"old_text", replaced}, {"new_text", full}});
    EXPECT_EQ(error_of(refused), "Whole candidate and predecessor budget exceeded before effect");
    EXPECT_EQ(std::distance(fs::directory_iterator(workspace.path()), {}), 2);
    // The scope has ended for good.
    EXPECT_EQ(error_of(step(g, "workspace_read", {{"taskIndex", 0}})), "Task scope ended or binding changed; no retry");
}

TEST_F(ScopeFixture, CreatesLimitAndCallBudget) {
    auto g = grant({"a.txt", "b.txt"});
    const std::string full(16'384, 'x');
    ASSERT_TRUE(step(g, "workspace_create", {{"taskIndex", 0}, {"content", full}}).has_value());
    ASSERT_TRUE(step(g, "workspace_create", {{"taskIndex", 1}, {"content", full}}).has_value());
    EXPECT_EQ(error_of(step(g, "workspace_create", {{"taskIndex", 1}, {"content", "z"}})),
              "Exact task name or whole pre-effect budget refused");

    auto g2 = grant({"c.txt"});
    ASSERT_TRUE(step(g2, "workspace_create", {{"taskIndex", 0}, {"content", "c"}}).has_value());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(step(g2, "workspace_read", {{"taskIndex", 0}}).has_value()) << i;
    EXPECT_EQ(error_of(step(g2, "workspace_read", {{"taskIndex", 0}})), "Read only enrolled files within call budget");
}

TEST_F(ScopeFixture, ChangesBehindTheScopeEndIt) {
    auto g = grant({"a.txt"});
    ASSERT_TRUE(step(g, "workspace_create", {{"taskIndex", 0}, {"content", "mine"}}).has_value());
    fs::remove(workspace.path() + "/a.txt");
    workspace.write("a.txt", "theirs");
    EXPECT_TRUE(error_of(step(g, "workspace_read", {{"taskIndex", 0}})).starts_with("Owned task file changed: "));

    TempRoot moved;
    auto g2 = grant({"b.txt"});
    fs::rename(workspace.path(), moved.path() + "/old");
    fs::create_directory(workspace.path());
    ::chmod(workspace.path().c_str(), 0700);
    EXPECT_EQ(error_of(g2.verify(kBinding, no_cancel, later())), "Root replaced; task scope ended");
}

TEST_F(ScopeFixture, ArgumentsAndReceipts) {
    struct Case {
        const char* tool;
        json args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"workspace_read", json::array(), "Exact task index object required"},
        {"workspace_read", {{"taskIndex", 1}}, "Unknown exact taskIndex"},
        {"workspace_read", {{"taskIndex", -1}}, "Unknown exact taskIndex"},
        {"workspace_read", {{"taskIndex", 0.5}}, "Unknown exact taskIndex"},
        {"write", {{"taskIndex", 0}}, "Only exact task create/read/edit tools in this scoped run"},
        {"workspace_read", {{"taskIndex", 0}, {"path", "x"}}, "Task index cannot mix paths, hashes or other fields"},
        {"workspace_create", {{"taskIndex", 0}}, "Task index cannot mix paths, hashes or other fields"},
        {"workspace_create", {{"taskIndex", 0}, {"content", std::string(16'385, 'c')}}, "Bounded UTF8 task content required"},
        {"workspace_create", {{"taskIndex", 0}, {"content", std::string("a\0b", 3)}}, "Bounded UTF8 task content required"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(host::parse(c.tool, c.args, 1)), c.error) << c.args;

    auto g = grant({"a.txt"});
    EXPECT_EQ(error_of(g.prepare("workspace_read", {{"taskIndex", 0}, {"path", "x"}}, kBinding, no_cancel, later())),
              "Task index cannot mix paths, hashes or other fields");
    EXPECT_EQ(error_of(g.verify(kBinding, no_cancel, later())), "Task scope ended or binding changed; no retry");

    auto g2 = grant({"b.txt"});
    auto prepared = g2.prepare("workspace_create", {{"taskIndex", 0}, {"content", "x"}}, kBinding, no_cancel, later()).value();
    EXPECT_EQ(prepared.summary()["notice"], "Exact prior private task-file scope; no new permission");
    auto receipt = g2.issue(prepared).value();
    EXPECT_FALSE(g2.issue(prepared).has_value());  // issued once
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(error_of(host::ScopeReceipt(receipt).consume("other", no_cancel, later())),
              "Task scope receipt stale or consumed");
    EXPECT_EQ(error_of(host::ScopeReceipt(receipt).consume(g2.nonce(), cancelled, later())),
              "Task scope receipt stale or consumed");
    EXPECT_EQ(error_of(host::ScopeReceipt(receipt).consume(g2.nonce(), no_cancel, file_text::now())),
              "Task scope receipt stale or consumed");
    EXPECT_EQ(error_of(g2.execute(prepared, kBinding, no_cancel, later(), note)),
              "Task operation has no consumed private receipt");
    ASSERT_TRUE(host::ScopeReceipt(receipt).consume(g2.nonce(), no_cancel, later()).has_value());
    EXPECT_EQ(error_of(host::ScopeReceipt(receipt).consume(g2.nonce(), no_cancel, later())),
              "Task scope receipt stale or consumed");
    auto copy = prepared;
    ASSERT_TRUE(g2.execute(std::move(prepared), kBinding, no_cancel, later(), note).has_value());
    EXPECT_EQ(error_of(g2.execute(std::move(copy), kBinding, no_cancel, later(), note)),
              "Task operation has no consumed private receipt");
    EXPECT_EQ(error_of(g2.verify(host::Binding{{"run-1", "other", "provider", "policy"}}, no_cancel, later())),
              "Task scope recipient/policy/deadline changed");
}

// ---- routine reads ---------------------------------------------------------

struct RoutineFixture : ::testing::Test {
    TempRoot home;
    std::string docs = home.path() + "/Documents";
    std::atomic<bool> no_cancel{false};
    const routine::Binding binding{{"run-1", "model", "provider"}};
    void SetUp() override {
        fs::create_directories(docs + "/d");
        home.write("Documents/d/a.txt", "alpha", 0644);
        home.write("Documents/d/b.txt", "beta", 0644);
    }
    native_external_read::RoutineSnapshot snap(const std::string& path) {
        auto made = native_external_read::RoutineSnapshot::prepare(docs, "run-1", {{"folder", "documents"}, {"path", path}},
                                                                   no_cancel, later());
        if (!made) throw std::runtime_error(path + ": " + made.error());
        return std::move(*made);
    }
};

TEST_F(RoutineFixture, PreviewLimits) {
    const std::string limits = "Routine scope exceeds exact file/byte/read limits";
    std::vector<native_external_read::RoutineSnapshot> five;
    for (int i = 0; i < 5; ++i) five.push_back(snap("d/a.txt"));
    EXPECT_EQ(error_of(routine::Preview::create(binding, std::move(five), 8, later())), limits);
    for (std::uint8_t reads : {0, 9}) {
        std::vector<native_external_read::RoutineSnapshot> one;
        one.push_back(snap("d/a.txt"));
        EXPECT_EQ(error_of(routine::Preview::create(binding, std::move(one), reads, later())), limits);
    }
    home.write("Documents/d/big1.txt", std::string(16'384, 'b'), 0644);
    home.write("Documents/d/big2.txt", std::string(16'384, 'c'), 0644);
    std::vector<native_external_read::RoutineSnapshot> big;  // 32,769 bytes in all
    big.push_back(snap("d/big1.txt"));
    big.push_back(snap("d/big2.txt"));
    big.push_back(snap("d/a.txt"));
    EXPECT_EQ(error_of(routine::Preview::create(binding, std::move(big), 8, later())), limits);
    std::vector<native_external_read::RoutineSnapshot> twice;
    twice.push_back(snap("d/a.txt"));
    twice.push_back(snap("d/a.txt"));
    EXPECT_EQ(error_of(routine::Preview::create(binding, std::move(twice), 8, later())), "Duplicate routine snapshot");
}

TEST_F(RoutineFixture, ReleaseRevalidatesAndRevokes) {
    std::vector<native_external_read::RoutineSnapshot> snaps;
    snaps.push_back(snap("d/a.txt"));
    snaps.push_back(snap("d/b.txt"));
    auto preview = routine::Preview::create(binding, std::move(snaps), 8, later()).value();
    auto summary = preview.summary("the model");
    EXPECT_EQ(summary["files"][1]["scopeIndex"], 1);
    EXPECT_EQ(summary["maxReads"], 8);
    const std::string nonce = preview.nonce();
    auto grant = std::move(preview).approve(nonce, binding, no_cancel).value();

    EXPECT_EQ(error_of(grant.resolve_index({{"scopeIndex", 0}, {"page", 2}})),
              "Scope index cannot be mixed with paths/pages/other fields");
    EXPECT_EQ(error_of(grant.resolve_index({{"scopeIndex", -1}})), "scopeIndex must be an exact nonnegative integer");
    EXPECT_EQ(error_of(grant.resolve_index({{"scopeIndex", 2}})), "Unknown scope index");
    EXPECT_EQ(error_of(grant.resolve_index(json::array())), "Invalid scope index arguments");
    auto args = grant.resolve_index({{"scopeIndex", 1}}).value();
    auto fresh = native_external_read::RoutineSnapshot::prepare(docs, "run-1", args, no_cancel, later()).value();
    auto released = grant.release(binding, fresh, no_cancel, later());
    ASSERT_TRUE(released.has_value()) << released.error();
    EXPECT_EQ((*released)["scopeIndex"], 1);
    EXPECT_EQ((*released)["text"], "beta");
    EXPECT_EQ((*released)["snapshot"], true);

    routine::Receipt receipt{nonce, later()};
    EXPECT_TRUE(routine::Receipt(receipt).consume(nonce, no_cancel, later()).has_value());
    EXPECT_EQ(error_of(routine::Receipt(receipt).consume("x", no_cancel, later())),
              "Routine receipt invalid/expired/cancelled");

    home.write("Documents/d/a.txt", "changed", 0644);
    EXPECT_FALSE(grant.verify(binding, no_cancel, later()).has_value());
    EXPECT_TRUE(grant.revoked());
    EXPECT_EQ(error_of(grant.verify(binding, no_cancel, later())),
              "Routine scope expired, revoked or recipient/policy changed");
}
