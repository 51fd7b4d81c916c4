#include <gtest/gtest.h>

#include "features/recoverable_files/external_replace.hpp"
#include "features/recoverable_files/inode_edit.hpp"
#include "features/workspace_files/fixture.hpp"

using fixture::TempDir;
using nlohmann::json;

namespace {

std::atomic<bool> no_cancel{false};

struct ToolFixture : ::testing::Test {
    TempDir t;
    std::string docs = t / "Documents";
    const std::string text = "one two three\n";
    void SetUp() override {
        fixture::mkdirs(docs + "/p", 0755);
        fixture::write_file(docs + "/p/f.txt", text, 0644);
    }
    json args(std::string old_text, std::string new_text, std::string sha = "") {
        return {{"folder", "documents"}, {"path", "p/f.txt"}, {"expected_sha256", sha.empty() ? file_text::sha256_hex(text) : sha},
                {"old_text", old_text}, {"new_text", new_text}};
    }
};

TEST_F(ToolFixture, PreservedReplaceRecord) {
    namespace rp = native_external_replace;
    auto err = [&](json a, std::string turn = "run") {
        auto r = rp::PreparedReplace::prepare(docs, turn, a, no_cancel, fixture::soon());
        return r ? std::string("ok") : r.error();
    };
    auto extra = args("two", "2");
    extra["x"] = "y";
    EXPECT_EQ(err(extra), "Only folder,path,expected_sha256,old_text,new_text are accepted");
    auto number = args("two", "2");
    number["new_text"] = 2;
    EXPECT_EQ(err(number), "Replacement arguments must be strings");
    EXPECT_EQ(err(args("", "2")), "Invalid exact replacement hash/text bounds");
    EXPECT_EQ(err(args("two", "2", std::string(63, 'a'))), "Invalid exact replacement hash/text bounds");
    EXPECT_EQ(err(args("two", "2", file_text::sha256_hex("older"))), "Source hash changed; reread and review again");
    EXPECT_EQ(err(args("o", "0")), "Exact edit rejected: Ambiguous");
    EXPECT_EQ(err(args("two", std::string("\0", 1))), "Binary replacement denied");
    EXPECT_EQ(err(args("two", std::string(16'384, 'x'))), "Replacement exceeds 16 KiB");
    EXPECT_EQ(err(args("two", "2"), std::string(129, 't')), "Invalid host turn");

    auto a = rp::PreparedReplace::prepare(docs, "run", args("two ", ""), no_cancel, fixture::soon());
    auto b = rp::PreparedReplace::prepare(docs, "run", args("two ", ""), no_cancel, fixture::soon());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->operation_folder(), b->operation_folder());
    auto summary = a->approval_summary();
    EXPECT_EQ(summary["selectedFile"], docs + "/p/f.txt");
    EXPECT_EQ(summary["artifacts"]["editedStage"], nullptr);
    EXPECT_EQ(std::move(*b).execute("other", no_cancel, fixture::soon()).error(),
              "Replacement approval belongs to another turn");
    auto done = std::move(*a).execute("run", no_cancel, fixture::soon());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["sha256"], summary["replacementSha256"]);
    EXPECT_EQ(fixture::read_file(docs + "/p/f.txt"), "one three\n");
}

TEST_F(ToolFixture, SameInodeEditRecord) {
    namespace ie = native_inode_edit;
    auto sha = file_text::sha256_hex(text);
    auto prep = [&](std::string rel, std::string old_text, std::string new_text, std::string digest = "") {
        return ie::Prepared::prepare(docs, rel, "run", digest.empty() ? sha : digest, old_text, new_text, no_cancel,
                                     fixture::soon());
    };
    auto err = [&](auto r) { return r ? std::string("ok") : r.error(); };
    for (std::string bad : {"p//f.txt", "p/.f.txt", "../f.txt", "p/f.TXT", "p/f.rtf", "/p/f.txt"})
        EXPECT_EQ(err(prep(bad, "two", "2")), "Unsupported exact text path or turn") << bad;
    EXPECT_EQ(err(prep("p/f.txt", "two", "2", "A" + sha.substr(1))), "Invalid exact edit bounds/hash");
    EXPECT_EQ(err(prep("p/f.txt", "two", "2", file_text::sha256_hex("old"))), "Original hash changed");
    EXPECT_EQ(err(prep("p/f.txt", "e", "E")), "Expected exactly one old-text match");
    EXPECT_EQ(err(prep("p/f.txt", "zz", "E")), "Expected exactly one old-text match");
    EXPECT_EQ(err(prep("p/f.txt", "two", "two")), "No content change requested");
    EXPECT_EQ(err(prep("p/f.txt", "two", "\a")), "Binary content is unsupported");

    auto ino = fixture::inode(docs + "/p/f.txt");
    auto p = prep("p/f.txt", "two", "2");
    ASSERT_TRUE(p) << p.error();
    auto summary = p->summary();
    EXPECT_EQ(summary["originalIdentity"]["inode"], std::to_string(ino));
    auto wrong = prep("p/f.txt", "two", "2");
    EXPECT_NE(wrong->backup(), p->backup());
    EXPECT_EQ(std::move(*wrong).execute("other", no_cancel, fixture::soon()).error(), "Wrong content-edit approval turn");
    std::atomic<bool> cancel{true};
    auto c = prep("p/f.txt", "two", "2");
    EXPECT_EQ(std::move(*c).execute("run", cancel, fixture::soon()).error(), "Content edit cancelled or expired");
    auto raced = prep("p/f.txt", "two", "2");
    ASSERT_TRUE(raced);
    std::string raced_backup = raced->backup();
    fixture::write_file(docs + "/p/f.txt", "one TWO three\n", 0644);
    EXPECT_EQ(std::move(*raced).execute("run", no_cancel, fixture::soon()).error(),
              "Content edit Backup; mutation may have occurred=false; acknowledged written bytes=0; preserve source " +
                  docs + "/p/f.txt and backup directory " + raced_backup + ". No retry or rollback. Source bytes changed");
    fixture::write_file(docs + "/p/f.txt", text, 0644);

    auto done = std::move(*p).execute("run", no_cancel, fixture::soon());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["sha256"], summary["candidateSha256"]);
    EXPECT_EQ(fixture::inode(docs + "/p/f.txt"), ino);
    EXPECT_EQ(fixture::read_file(summary["contentBackup"].get<std::string>()), text);
}

}  // namespace
