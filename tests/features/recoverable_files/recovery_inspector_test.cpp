#include "features/recoverable_files/replace_recovery.hpp"

#include <gtest/gtest.h>

#include "features/recoverable_files/external_replace_unix.hpp"
#include "features/workspace_files/fixture.hpp"

namespace rr = native_replace_recovery;
using fixture::TempDir;

namespace {

std::atomic<bool> no_cancel{false};
const std::string kId = "6f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b";
const std::string kOp = "Projects/.tavlinor-replace-" + kId;

TEST(RecoverySelection, Rules) {
    auto sel = [](std::string op, std::string target = "Projects/notes.txt") {
        auto r = rr::inspect("/nonexistent-host", "documents", op, target, fixture::soon());
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(rr::inspect("/h", "Documents", kOp, "Projects/notes.txt", fixture::soon()).error(),
              "Only Documents or Downloads may be inspected");
    struct Case { std::string op, target, message; } cases[] = {
        {"", "Projects/notes.txt", "Invalid recovery selection"},
        {"Pro:jects/.tavlinor-replace-" + kId, "Projects/notes.txt", "Invalid recovery selection"},
        {"/" + kOp, "Projects/notes.txt", "Invalid recovery path components"},
        {kOp + "/", "Projects/notes.txt", "Invalid recovery path components"},
        {"Projects//.tavlinor-replace-" + kId, "Projects/notes.txt", "Invalid recovery path components"},
        {"../.tavlinor-replace-" + kId, "../notes.txt", "Invalid recovery path components"},
        {"a/b/c/d/e/f/g/h/.tavlinor-replace-" + kId, "x.txt", "Invalid recovery path components"},
        {".hidden/.tavlinor-replace-" + kId, ".hidden/notes.txt", "Hidden or escaping recovery parent denied"},
        {"Projects/tavlinor-replace-" + kId, "Projects/notes.txt", "Select one preserved replacement directory"},
        {"Projects/.tavlinor-replace-", "Projects/notes.txt", "Invalid recovery operation identifier"},
        {"Projects/.tavlinor-replace-6F1C2A9E-7B4D-4E21-9A0F-5C6D7E8F9A0B", "Projects/notes.txt",
         "Invalid recovery operation identifier"},
        {"Projects/.tavlinor-replace-{" + kId + "}", "Projects/notes.txt", "Invalid recovery operation identifier"},
        {"Projects/.tavlinor-replace-6f1c2a9e7b4d4e219a0f5c6d7e8f9a0b", "Projects/notes.txt",
         "Invalid recovery operation identifier"},
        {kOp, "", "Invalid explicit recovery target"},
        {kOp, "Projects/.notes.txt", "Invalid explicit target components"},
        {kOp, "Other/notes.txt", "Recovery target must be one explicit text filename beside this operation directory"},
        {kOp, "Projects/notes.rtf", "Recovery target must be one explicit text filename beside this operation directory"},
        {kOp, "Projects/notes", "Recovery target must be one explicit text filename beside this operation directory"},
        {kOp, "Projects/NOTES.MD", "No such file or directory (os error 2)"},
        {"a/b/c/d/e/f/g/.tavlinor-replace-" + kId, "a/b/c/d/e/f/g/x.txt", "No such file or directory (os error 2)"},
    };
    for (auto& c : cases) EXPECT_EQ(sel(c.op, c.target), c.message) << c.op << " | " << c.target;
}

struct InspectFixture : ::testing::Test {
    TempDir t;
    std::string docs = t / "Documents";
    std::string opdir = docs + "/" + kOp;
    void SetUp() override {
        fixture::mkdirs(docs + "/Projects", 0755);
        fixture::write_file(docs + "/Projects/notes.txt", "alpha\n", 0644);
    }
    nlohmann::json inspect(std::string target = "Projects/notes.txt") {
        auto r = rr::inspect(docs, "documents", kOp, target, fixture::soon());
        EXPECT_TRUE(r) << r.error();
        return r ? *r : nlohmann::json();
    }
    void journal(const std::string& text) { fixture::write_file(opdir + "/journal.jsonl", text, 0600); }
};

TEST_F(InspectFixture, ReportsWhatAVerifiedReplaceLeftBehind) {
    auto pinned = native_external_replace::platform::Scope::prepare(docs, "Projects/notes.txt", no_cancel, fixture::soon());
    ASSERT_TRUE(pinned);
    ASSERT_TRUE(std::move(pinned->first).execute_hooks("alpha\n", "beta\n", opdir, no_cancel, fixture::soon()));
    auto report = inspect();
    EXPECT_EQ(report["journalPhasesUntrusted"], nlohmann::json({"prepared_not_proof_of_execution", "exchange_verified"}));
    EXPECT_EQ(report["journalTargetMatchesSelectionUntrusted"], true);
    EXPECT_EQ(report["snapshot"]["sha256"], file_text::sha256_hex("alpha\n"));
    EXPECT_EQ(report["displaced"]["sha256"], file_text::sha256_hex("alpha\n"));
    EXPECT_EQ(report["target"]["sha256"], file_text::sha256_hex("beta\n"));
    EXPECT_EQ(report["targetPath"], "Projects/notes.txt");
    EXPECT_EQ(report["readOnly"], true);
    EXPECT_EQ(report["target"].dump().substr(0, 20), "{\"bytes\":5,\"name\":\"n");

    std::string two = fixture::read_file(opdir + "/journal.jsonl");
    std::string first = two.substr(0, two.find('\n'));
    std::string crlf = first + "\r\n{\"phase\":\"exchange_verified\",\"automatic_recovery\":false}\r\n";
    journal(crlf);
    EXPECT_EQ(inspect()["journalPhasesUntrusted"].size(), 2u);
    journal(first + "\n\n{\"phase\":\"x\"}\n");
    EXPECT_EQ(inspect()["journalPhasesUntrusted"], nlohmann::json::array());
    EXPECT_EQ(inspect()["journalTargetMatchesSelectionUntrusted"], nullptr);
    journal("");
    EXPECT_EQ(inspect()["journalTargetMatchesSelectionUntrusted"], nullptr);
    std::string many;
    for (int i = 0; i < 40; ++i) many += "{\"phase\":\"p" + std::to_string(i) + "\",\"target\":\"/elsewhere\"}\n";
    journal(many);
    EXPECT_EQ(inspect()["journalPhasesUntrusted"].size(), 32u);
    EXPECT_EQ(inspect()["journalTargetMatchesSelectionUntrusted"], false);
    journal("{\"phase\":\"" + std::string(129, 'a') + "\",\"target\":5}\n{\"phase\":\"" + std::string(128, 'b') + "\"}\n");
    EXPECT_EQ(inspect()["journalPhasesUntrusted"], nlohmann::json({std::string(128, 'b')}));
    EXPECT_EQ(inspect()["journalTargetMatchesSelectionUntrusted"], false);

    // The journal's target is compared with the selected path component by
    // component: repeated "/" and "." do not count, the root does, ".." is not resolved.
    std::string absolute = docs + "/Projects/notes.txt";
    struct Case { std::string target; bool matches; } targets[] = {
        {absolute, true},
        {docs + "//Projects/./notes.txt/", true},
        {absolute.substr(1), false},  // the same components without the root
        {docs + "/Projects/../Projects/notes.txt", false},
        {"Projects/notes.txt", false},
    };
    for (auto& c : targets) {
        journal(nlohmann::json{{"phase", "p"}, {"target", c.target}}.dump() + "\n");
        EXPECT_EQ(inspect()["journalTargetMatchesSelectionUntrusted"], c.matches) << c.target;
    }
}

TEST_F(InspectFixture, ProblemFilesShowInTheirObservation) {
    fixture::mkdirs(opdir);
    fixture::sh("ln -s x '" + opdir + "/journal.jsonl'");
    fixture::write_file(opdir + "/replacement.stage", std::string(16'385, 'x'), 0600);
    auto r = inspect();
    EXPECT_EQ(r["snapshot"], nlohmann::json({{"status", "missing"}}));
    EXPECT_EQ(r["journal"]["reason"], "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(r["displaced"]["reason"], "Only bounded user-owned same-device regular single-link files may be inspected");
    fixture::write_file(opdir + "/replacement.stage", std::string(16'384, 'x'), 0600);
    fixture::write_file(opdir + "/original.snapshot", "s", 0600);
    fixture::sh("ln '" + opdir + "/original.snapshot' '" + docs + "/hard'");
    r = inspect();
    EXPECT_EQ(r["displaced"]["bytes"], 16'384);
    EXPECT_EQ(r["snapshot"]["status"], "unavailable");
    ::chmod((docs + "/Projects").c_str(), 0775);
    EXPECT_EQ(rr::inspect(docs, "documents", kOp, "Projects/notes.txt", fixture::soon()).error(),
              "Recovery directories must be user-owned, same-device and not group/world writable");
    ::chmod((docs + "/Projects").c_str(), 0755);
    EXPECT_EQ(rr::inspect(docs, "documents", "Projects/.tavlinor-replace-" + file_text::new_uuid_v4(),
                          "Projects/notes.txt", fixture::soon())
                  .error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(rr::inspect(docs, "documents", kOp, "Projects/notes.txt", file_text::now()).error(),
              "Recovery inspection deadline expired");
}

}  // namespace
