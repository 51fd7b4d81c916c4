#include "features/workspace_files/api/external_read.hpp"

#include <gtest/gtest.h>

#include "features/workspace_files/fixture.hpp"

using namespace native_external_read;
using fixture::TempDir;
using nlohmann::json;

namespace {

std::atomic<bool> no_cancel{false};

TEST(ExternalReadArgs, Rules) {
    auto msg = [](json a) {
        auto r = arguments(a);
        return r ? std::string("ok") : r.error();
    };
    const std::string h(64, 'a');
    struct Case { json args; std::string message; } cases[] = {
        {json::array(), "workspace_read arguments must be an object"},
        {{{"folder", "documents"}, {"path", "a.txt"}, {"offset", 0}, {"limit", 1}},
         "workspace_read accepts folder,path and optional complete offset,limit,expected_sha256 tuple"},
        {{{"folder", "documents"}, {"path", "a.txt"}, {"offset", 0}, {"limit", 1}, {"other", h}},
         "Pagination requires offset,limit,expected_sha256 together; no extra fields"},
        {{{"folder", "documents"}, {"path", "a.txt"}, {"offset", 1.0}, {"limit", 1}, {"expected_sha256", h}},
         "offset must be a UTF-8 byte offset from 0 through 16384"},
        {{{"folder", "documents"}, {"path", "a.txt"}, {"offset", 0}, {"limit", 2049}, {"expected_sha256", h}},
         "limit must be 1..2048 UTF-8 bytes"},
        {{{"folder", "documents"}, {"path", "a.txt"}, {"offset", 0}, {"limit", 1}, {"expected_sha256", "A" + h.substr(1)}},
         "expected_sha256 must be the complete lowercase source SHA256 from a previous read"},
        {{{"folder", "Documents"}, {"path", "a.txt"}}, "Only host Documents/Downloads folders are supported"},
        {{{"folder", 1}, {"path", "a.txt"}}, "Invalid folder"},
        {{{"folder", "documents"}, {"path", 1}}, "Invalid relative path"},
        {{{"folder", "documents"}, {"path", "a:b.txt"}}, "Invalid relative text path"},
        {{{"folder", "documents"}, {"path", "a//b.txt"}}, "Hidden, ambiguous or escaping paths are not supported"},
        {{{"folder", "documents"}, {"path", "a/b/c/d/e/f/g/h/i.txt"}}, "Hidden, ambiguous or escaping paths are not supported"},
        {{{"folder", "documents"}, {"path", "a.rtf"}}, "Only UTF-8 txt/md/csv/json files are supported"},
        {{{"folder", "downloads"}, {"path", "A.MD"}}, "ok"},
    };
    for (auto& c : cases) EXPECT_EQ(msg(c.args), c.message) << c.args;
}

struct ReadFixture : ::testing::Test {
    TempDir t;
    std::string docs = t / "Documents";
    void SetUp() override {
        fixture::mkdirs(docs + "/d", 0755);
        fixture::write_file(docs + "/d/a.txt", "h\xc3\xa9llo\r\n\tworld", 0644);
    }
    Result<PreparedRead> prep(json args, std::string turn = "run-1") {
        return PreparedRead::prepare(docs, turn, args, no_cancel, fixture::soon());
    }
};

TEST_F(ReadFixture, SnapshotsPagesAndRelease) {
    auto whole = prep({{"folder", "documents"}, {"path", "d/a.txt"}});
    ASSERT_TRUE(whole) << whole.error();
    std::string sha = whole->sha256();
    EXPECT_EQ(whole->approval_summary()["content"], "h\xc3\xa9llo\r\n\tworld");
    auto page = [&](int off, int lim) {
        auto r = prep({{"folder", "documents"}, {"path", "d/a.txt"}, {"offset", off}, {"limit", lim}, {"expected_sha256", sha}});
        return r ? r->text() : "!" + r.error();
    };
    EXPECT_EQ(page(1, 2), "\xc3\xa9");
    EXPECT_EQ(page(2, 5), "!offset must be an existing UTF-8 character boundary in this exact snapshot");
    EXPECT_EQ(page(1, 1), "!limit is smaller than the next UTF-8 character; retry this same offset with limit at least 4");
    EXPECT_EQ(page(14, 5), "");  // offset at the end: an empty last page
    auto out = std::move(*whole).execute("run-1", no_cancel, fixture::soon());
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["eof"], true);
    EXPECT_EQ((*out)["bytes_returned"], 14);
    auto other = prep({{"folder", "documents"}, {"path", "d/a.txt"}});
    EXPECT_EQ(std::move(*other).execute("run-2", no_cancel, fixture::soon()).error(), "Read approval belongs to another turn");
    fixture::write_file(docs + "/d/a.txt", "changed", 0644);
    EXPECT_EQ(page(0, 5), "!Source snapshot changed; reread and approve the new version before paging. No page released.");
}

TEST_F(ReadFixture, RefusesWhatIsNotAPlainOwnedTextFile) {
    std::string f = docs + "/d/a.txt";
    struct Case { std::string setup, message; } cases[] = {
        {"ln '" + f + "' '" + docs + "/h.txt'", "Only regular files without hardlinks are supported"},
        {"chown nobody '" + f + "'", "Cross-device or foreign-owned file denied"},
        {"printf 'a\\033b' > '" + f + "'", "Binary/control data is not supported"},
        {"printf 'a\\377' > '" + f + "'", "File is not UTF-8"},
        {"head -c 16385 /dev/zero | tr '\\0' x > '" + f + "'", "Text snapshot exceeds 16 KiB"},
        {"rm '" + f + "' && ln -s b.txt '" + f + "'", "Too many levels of symbolic links (os error 40)"},
    };
    for (auto& c : cases) {
        fixture::sh("rm -f '" + docs + "/h.txt' '" + f + "'");
        fixture::write_file(f, "ok", 0644);
        if (fixture::sh(c.setup + " 2>/dev/null") != 0) continue;  // chown needs privileges
        EXPECT_EQ(prep({{"folder", "documents"}, {"path", "d/a.txt"}}).error(), c.message) << c.setup;
    }
    fixture::sh("rm -f '" + f + "'");
    fixture::write_file(f, std::string(16'384, 'x'), 0644);
    EXPECT_TRUE(prep({{"folder", "documents"}, {"path", "d/a.txt"}}).has_value());
}

TEST_F(ReadFixture, RoutineSnapshotsMatchOnlyTheUnchangedFile) {
    json args = {{"folder", "documents"}, {"path", "d/a.txt"}};
    auto snap = RoutineSnapshot::prepare(docs, "run-1", args, no_cancel, fixture::soon());
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_TRUE(snap->revalidate(no_cancel, fixture::soon()).has_value());
    auto s = snap->summary();
    EXPECT_TRUE(s["identity"].contains("root") && s["identity"].contains("file"));
    EXPECT_TRUE(s["warning"].get<std::string>().starts_with("This exact snapshot may be reused only"));
    auto other_turn = RoutineSnapshot::prepare(docs, "run-2", args, no_cancel, fixture::soon());
    EXPECT_FALSE(snap->matches(*other_turn));
    EXPECT_EQ(RoutineSnapshot::prepare(docs, "run-1",
                                       {{"folder", "documents"}, {"path", "d/a.txt"}, {"offset", 0}, {"limit", 1},
                                        {"expected_sha256", std::string(64, 'a')}},
                                       no_cancel, fixture::soon())
                  .error(),
              "Routine reads require exact whole-file folder/path; no pages");
    fixture::sh("touch -d '2001-01-01' '" + docs + "/d/a.txt'");
    EXPECT_EQ(snap->revalidate(no_cancel, fixture::soon()).error(), "Routine source identity/content changed");
    auto snap2 = RoutineSnapshot::prepare(docs, "run-1", args, no_cancel, fixture::soon());
    fixture::sh("cp -p '" + docs + "/d/a.txt' '" + docs + "/n' && mv '" + docs + "/n' '" + docs + "/d/a.txt'");
    EXPECT_EQ(snap2->revalidate(no_cancel, fixture::soon()).error(), "Routine source identity/content changed");
    fixture::sh("ln '" + docs + "/d/a.txt' '" + docs + "/second.txt'");
    EXPECT_EQ(RoutineSnapshot::prepare(docs, "run-1", args, no_cancel, fixture::soon()).error(),
              "Routine source must be same-device owned regular unlinked file");
}

}  // namespace
