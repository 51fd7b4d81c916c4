#include "features/recoverable_files/file_quarantine.hpp"
#include "features/recoverable_files/quarantine_tool.hpp"

#include <gtest/gtest.h>

#include "features/workspace_files/fixture.hpp"

namespace q = native_file_quarantine;
using fixture::TempDir;

namespace {

std::atomic<bool> no_cancel{false};

struct QuarantineFixture : ::testing::Test {
    TempDir t;
    std::string docs = t / "Documents";
    void SetUp() override {
        fixture::mkdirs(docs + "/notes", 0755);
        fixture::write_file(docs + "/notes/today.md", "# today\n", 0640);
    }
    Result<q::Prepared> prep(const std::string& rel, std::optional<std::string> id = std::nullopt) {
        return q::Prepared::prepare(docs, "documents", rel, id, no_cancel, fixture::soon());
    }
};

TEST_F(QuarantineFixture, RequestRules) {
    struct Case { std::string folder, path, message; } cases[] = {
        {"desktop", "a.txt", "Host Documents/Downloads only"},
        {"documents", "", "Invalid relative data-file path"},
        {"documents", std::string(1025, 'a'), "Invalid relative data-file path"},
        {"documents", "a:b.txt", "Invalid relative data-file path"},
        {"documents", "a*.txt", "Invalid relative data-file path"},
        {"documents", "a\tb.txt", "Invalid relative data-file path"},
        {"documents", "a/b/c/d/e/f/g/h/i.txt", "Hidden/escaping/ambiguous paths unsupported"},
        {"documents", "/a.txt", "Hidden/escaping/ambiguous paths unsupported"},
        {"documents", "a//b.txt", "Hidden/escaping/ambiguous paths unsupported"},
        {"documents", "../a.txt", "Hidden/escaping/ambiguous paths unsupported"},
        {"documents", ".a.txt", "Hidden/escaping/ambiguous paths unsupported"},
        {"documents", "dir./a.txt", "Hidden/escaping/ambiguous paths unsupported"},
        {"documents", "dir /a.txt", "Hidden/escaping/ambiguous paths unsupported"},
        {"documents", std::string(256, 'x') + ".txt", "Hidden/escaping/ambiguous paths unsupported"},
        {"documents", "archive.tar.gz", "Only bounded txt/md/csv/json/pdf/png/jpg/jpeg data files"},
        {"documents", "README", "Only bounded txt/md/csv/json/pdf/png/jpg/jpeg data files"},
    };
    for (auto& c : cases)
        EXPECT_EQ(q::Prepared::prepare(docs, c.folder, c.path, std::nullopt, no_cancel, fixture::soon()).error(),
                  c.message)
            << c.path;
    EXPECT_EQ(prep("notes/today.md", "3F1C2A9E-7B4D-4E21-9A0F-5C6D7E8F9A0B").error(), "Canonical archive UUID required");
    fixture::write_file(docs + "/Report.PDF", "%PDF", 0600);
    EXPECT_TRUE(prep("Report.PDF").has_value());
    std::string deep = "a/b/c/d/e/f/g/" + std::string(251, 'y') + ".txt";  // 8 components, 255 units
    fixture::mkdirs(docs + "/a/b/c/d/e/f/g", 0755);
    fixture::write_file(docs + "/" + deep, "x", 0600);
    EXPECT_TRUE(prep(deep).has_value());
}

TEST_F(QuarantineFixture, QuarantineThenRestoreMovesTheSameObject) {
    std::string file = docs + "/notes/today.md";
    auto ino = fixture::inode(file);
    auto prepared = prep("notes/today.md");
    ASSERT_TRUE(prepared) << prepared.error();
    auto summary = prepared->summary();
    std::string archive = summary["archiveDirectory"];
    auto id = summary["archiveId"].get<std::string>();
    EXPECT_EQ(archive, docs + "/notes/.tavlinor-quarantine-" + id);
    EXPECT_EQ(summary["originalIdentity"]["inode"], std::to_string(ino));
    auto done = std::move(*prepared).execute(no_cancel, fixture::soon());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["recovery"], summary);
    EXPECT_EQ((*done)["restored"], false);
    EXPECT_FALSE(fixture::exists(file));
    EXPECT_EQ(fixture::inode(archive + "/payload"), ino);
    EXPECT_EQ(fixture::mode_of(archive), 0700u);
    EXPECT_EQ(fixture::mode_of(archive + "/original.snapshot"), 0600u);
    EXPECT_EQ(fixture::read_file(archive + "/original.snapshot"), "# today\n");
    auto manifest = fixture::read_file(archive + "/manifest.json");
    EXPECT_TRUE(manifest.starts_with("{\"archiveId\":\"" + id + "\",\"bytes\":8,\"gid\":" + std::to_string(::getegid()) +
                                     ",\"mode\":416,"));
    EXPECT_NE(manifest.find("\"version\":1,\"xattrsSha256\":\""), std::string::npos);

    auto restore = prep("notes/today.md", id);
    ASSERT_TRUE(restore) << restore.error();
    EXPECT_EQ(restore->summary()["operation"], "restore_selected_file");
    EXPECT_EQ(restore->summary()["archiveDirectory"], archive);
    auto back = std::move(*restore).execute(no_cancel, fixture::soon());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["restored"], true);
    EXPECT_EQ(fixture::inode(file), ino);
    EXPECT_EQ(fixture::mode_of(file), 0640u);
    EXPECT_TRUE(fixture::exists(archive + "/manifest.json"));
    EXPECT_EQ(prep("notes/today.md", id).error(), "No such file or directory (os error 2)");
}

TEST_F(QuarantineFixture, ChangesAndCancellation) {
    std::string file = docs + "/notes/today.md";
    auto p = prep("notes/today.md");
    ASSERT_TRUE(p);
    std::string archive = p->artifact();
    fixture::sh("printf x >> '" + file + "'");
    auto r = std::move(*p).execute(no_cancel, fixture::soon());
    EXPECT_EQ(r.error(), "File movement/artifacts may be partial or uncertain. Original: " + file + "; archive: " +
                             archive + "; snapshot: " + archive + "/original.snapshot; manifest: " + archive +
                             "/manifest.json. Preserve all paths; no retry/rollback. Source identity/content/metadata "
                             "changed");
    EXPECT_FALSE(fixture::exists(archive));

    auto p2 = prep("notes/today.md");
    ASSERT_TRUE(p2);
    std::atomic<bool> cancel{true};
    EXPECT_EQ(std::move(*p2).execute(cancel, fixture::soon()).error(), "File operation cancelled/expired");
    EXPECT_TRUE(fixture::exists(file));

    // The folder swapped for a link to itself between preparation and the
    // move: the re-walk refuses the link and nothing moves.
    auto p4 = prep("notes/today.md");
    ASSERT_TRUE(p4);
    fixture::sh("mv '" + docs + "/notes' '" + docs + "/real' && ln -s real '" + docs + "/notes'");
    EXPECT_TRUE(std::move(*p4).execute(no_cancel, fixture::soon()).error().ends_with("Not a directory (os error 20)"));
    fixture::sh("rm '" + docs + "/notes' && mv '" + docs + "/real' '" + docs + "/notes'");
    EXPECT_EQ(fixture::read_file(file), "# today\nx");

    auto p3 = prep("notes/today.md");
    fixture::mkdirs(p3->artifact());
    EXPECT_TRUE(std::move(*p3).execute(no_cancel, fixture::soon()).error().ends_with("Destination exists; no overwrite"));
    EXPECT_TRUE(fixture::exists(file));
}

TEST_F(QuarantineFixture, RestoreRefusesChangedArchives) {
    auto p = prep("notes/today.md");
    ASSERT_TRUE(p);
    std::string archive = p->artifact();
    std::string id = p->summary()["archiveId"];
    ASSERT_TRUE(std::move(*p).execute(no_cancel, fixture::soon()));
    std::string manifest = fixture::read_file(archive + "/manifest.json");
    auto restore_error = [&] {
        auto r = prep("notes/today.md", id);
        return r ? std::string("ok") : r.error();
    };
    auto reordered = nlohmann::ordered_json::parse(manifest);
    nlohmann::ordered_json rev;
    for (auto it = reordered.rbegin(); it != reordered.rend(); ++it) rev[it.key()] = it.value();
    auto rewrite = [&](const std::string& text) {
        ::chmod((archive + "/manifest.json").c_str(), 0600);
        fixture::write_file(archive + "/manifest.json", text, 0600);
    };
    rewrite(rev.dump());
    EXPECT_EQ(restore_error(), "ok");
    auto changed = nlohmann::json::parse(manifest);
    changed["bytes"] = 8.0;
    rewrite(changed.dump());
    EXPECT_EQ(restore_error(), "Recovery manifest/snapshot does not match exact current payload");
    rewrite("not json");
    EXPECT_EQ(restore_error(), "Invalid recovery manifest");
    rewrite(manifest);
    fixture::write_file(archive + "/original.snapshot", "# tod@y\n", 0600);
    EXPECT_EQ(restore_error(), "Recovery manifest/snapshot does not match exact current payload");
    fixture::write_file(archive + "/original.snapshot", "# today\n", 0600);
    fixture::write_file(docs + "/notes/today.md", "new", 0600);
    EXPECT_EQ(restore_error(), "Destination exists; no overwrite");
    ::unlink((docs + "/notes/today.md").c_str());
    ::chmod(archive.c_str(), 0750);
    EXPECT_EQ(restore_error(), "Private archive mode changed");
    ::chmod(archive.c_str(), 0700);
    EXPECT_EQ(restore_error(), "ok");
}

TEST_F(QuarantineFixture, ToolRecordQuarantinesOnlyTheNamedDigestForItsRun) {
    namespace qt = native_quarantine_tool;
    std::string sha = file_text::sha256_hex("# today\n");
    auto args = [&](std::string digest) {
        return nlohmann::json{{"folder", "documents"}, {"path", "notes/today.md"}, {"expected_sha256", digest}};
    };
    auto extra = args(sha);
    extra["more"] = 1;
    EXPECT_EQ(qt::folder(extra).error(), "Exact quarantine arguments required");
    EXPECT_EQ(qt::folder(args("A" + sha.substr(1))).error(), "Host folder and lowercase SHA256 required");
    auto stale = qt::Prepared::prepare(docs, args(file_text::sha256_hex("old")), "run", no_cancel, fixture::soon());
    EXPECT_EQ(stale.error(), "Selected source hash changed; no quarantine effect");
    auto p = qt::Prepared::prepare(docs, args(sha), "run", no_cancel, fixture::soon());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->summary()["restorationAuthorized"], false);
    EXPECT_EQ(p->summary()["requiresFreshEffectApproval"], true);
    EXPECT_EQ(std::move(*p).execute("other-run", no_cancel, fixture::soon()).error(),
              "Quarantine approval belongs to another run");
    EXPECT_TRUE(fixture::exists(docs + "/notes/today.md"));
    auto q2 = qt::Prepared::prepare(docs, args(sha), "run", no_cancel, fixture::soon());
    ASSERT_TRUE(std::move(*q2).execute("run", no_cancel, fixture::soon()));
    EXPECT_FALSE(fixture::exists(docs + "/notes/today.md"));
}

TEST(QuarantineManifest, EqualityIsTypeStrict) {
    auto j = [](const char* s) { return nlohmann::json::parse(s); };
    EXPECT_TRUE(q::manifest_equal(j(R"({"a":1,"b":[1,"x"]})"), j(R"({"b":[1,"x"],"a":1})")));
    EXPECT_FALSE(q::manifest_equal(j(R"({"a":1})"), j(R"({"a":1.0})")));
    EXPECT_FALSE(q::manifest_equal(j(R"({"a":1})"), j(R"({"a":1e0})")));
    EXPECT_FALSE(q::manifest_equal(j(R"({"a":1})"), j(R"({"a":1,"b":2})")));
}

}  // namespace
