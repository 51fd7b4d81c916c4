#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <poll.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "features/recoverable_files/external_replace_unix.hpp"
#include "features/recoverable_files/replace_recovery.hpp"
#include "features/workspace_files/fixture.hpp"

namespace rp = native_external_replace;
using Scope = native_external_replace::platform::Scope;
using fixture::TempDir;

namespace {

std::atomic<bool> no_cancel{false};

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto j = s.find('\n', i);
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

struct ReplaceFixture : ::testing::Test {
    TempDir t;
    std::string docs = t / "Documents";
    std::string op;
    void SetUp() override {
        fixture::mkdirs(docs + "/caf\xc3\xa9", 0755);
        fixture::write_file(docs + "/caf\xc3\xa9/menu.txt", "tea\r\ncoffee\n", 0640);
        op = docs + "/caf\xc3\xa9/.tavlinor-replace-" + file_text::new_uuid_v4();
    }
    Result<std::pair<Scope, std::string>> pin() {
        return Scope::prepare(docs, "caf\xc3\xa9/menu.txt", no_cancel, fixture::soon());
    }
};

TEST_F(ReplaceFixture, ExchangeKeepsSnapshotDisplacedOriginalAndJournal) {
    std::string target = docs + "/caf\xc3\xa9/menu.txt";
    auto ino = fixture::inode(target);
    auto pinned = pin();
    ASSERT_TRUE(pinned) << pinned.error();
    ASSERT_EQ(pinned->second, "tea\r\ncoffee\n");
    auto done = std::move(pinned->first).execute_hooks("tea\r\ncoffee\n", "tea\r\nwater\n", op, no_cancel, fixture::soon());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(fixture::read_file(target), "tea\r\nwater\n");
    EXPECT_EQ(fixture::mode_of(target), 0640u);
    EXPECT_EQ(fixture::inode(op + "/replacement.stage"), ino);
    EXPECT_EQ(fixture::read_file(op + "/replacement.stage"), "tea\r\ncoffee\n");
    EXPECT_EQ(fixture::read_file(op + "/original.snapshot"), "tea\r\ncoffee\n");
    EXPECT_EQ(fixture::mode_of(op + "/original.snapshot"), 0600u);
    auto journal = fixture::read_file(op + "/journal.jsonl");
    auto ls = lines(journal);
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(journal.back(), '\n');
    EXPECT_EQ(ls[1] + "\n", std::string("{\"phase\":\"exchange_verified\",\"automatic_recovery\":false}\n"));
    EXPECT_EQ(rp::kVerifiedRecord.size(), 57u);
    auto r1 = nlohmann::json::parse(ls[0]);
    EXPECT_TRUE(ls[0].starts_with("{\"displaced_after_exchange\":\"replacement.stage\",\"original_identity\":["));
    EXPECT_EQ(r1["original_identity"][1].get<std::uint64_t>(), ino);
    EXPECT_EQ(r1["original_sha256"], rp::hash("tea\r\ncoffee\n"));
    EXPECT_NE(ls[0].find("\"target\":\"" + target + "\""), std::string::npos);  // UTF-8 as is
}

TEST_F(ReplaceFixture, RefusalsBeforeAnythingIsWritten) {
    {
        auto pinned = pin();
        ASSERT_TRUE(pinned);
        fixture::mkdirs(op);
        auto r = std::move(pinned->first).execute_hooks(pinned->second, "x", op, no_cancel, fixture::soon());
        EXPECT_EQ(r.error(), "Artifact directory already exists or cannot be exclusively created; no retry");
        ::rmdir(op.c_str());
    }
    {
        auto pinned = pin();
        ASSERT_TRUE(pinned);
        fixture::sh("printf more >> '" + docs + "/caf\xc3\xa9/menu.txt'");
        auto r = std::move(pinned->first).execute_hooks(pinned->second, "x", op, no_cancel, fixture::soon());
        EXPECT_EQ(r.error(), "Original identity, mode or content changed; no replacement authorized");
        EXPECT_FALSE(fixture::exists(op));
    }
}

TEST_F(ReplaceFixture, PinRefusals) {
    std::string dir = docs + "/caf\xc3\xa9", f = dir + "/menu.txt";
    struct Case { std::string setup, message; } cases[] = {
        {"printf 'a\\0b' > '" + f + "'", "Binary source denied"},
        {"printf 'a\\302\\205b' > '" + f + "'", "Binary source denied"},
        {"printf 'a\\377' > '" + f + "'", "Source is not UTF8"},
        {"head -c 16385 /dev/zero | tr '\\0' x > '" + f + "'", "Source type, ownership, mode, links or size unsupported"},
        {"chgrp nogroup '" + f + "'", "Source group differs from parent; use edit-copy to avoid permission changes"},
        {"setfattr -n user.q -v 1 '" + f + "'", "Extended attributes/ACLs or unsupported metadata inspection; use edit-copy"},
        {"setfacl -m u:nobody:rx '" + dir + "'", "Extended ACL entries or query error cannot be preserved; use edit-copy"},
    };
    for (auto& c : cases) {
        SetUp();
        fixture::sh("setfacl -b '" + dir + "' 2>/dev/null; rm -f '" + f + "'");
        fixture::write_file(f, "ok", 0640);
        if (fixture::sh(c.setup + " 2>/dev/null") != 0) continue;
        auto r = pin();
        ASSERT_FALSE(r) << c.setup;
        EXPECT_EQ(r.error(), c.message) << c.setup;
    }
    fixture::sh("setfacl -b '" + dir + "' 2>/dev/null");
    fixture::write_file(f, std::string(16'384, 'x'), 0640);
    EXPECT_TRUE(pin().has_value());
}

TEST_F(ReplaceFixture, ProofsNoticeMovedFoldersAndReplacedTargets) {
    auto p1 = pin();
    ASSERT_TRUE(p1);
    fixture::sh("mv '" + docs + "/caf\xc3\xa9' '" + docs + "/old' && mkdir -m 755 '" + docs + "/caf\xc3\xa9'");
    EXPECT_EQ(p1->first.verify_parent().error(), "Selected parent changed");
    fixture::sh("rmdir '" + docs + "/caf\xc3\xa9' && mv '" + docs + "/old' '" + docs + "/caf\xc3\xa9'");
    EXPECT_TRUE(p1->first.verify_parent().has_value());
    fixture::sh("rm '" + docs + "/caf\xc3\xa9/menu.txt'");
    EXPECT_EQ(p1->first.verify_original(p1->second, no_cancel, fixture::soon()).error(), "Named entry disappeared");
    std::atomic<bool> cancel{true};
    EXPECT_EQ(Scope::prepare(docs, "x.txt", cancel, fixture::soon()).error(), "Replacement cancelled");
}

// The parent folder's group changes (with group inheritance) after
// preparation: the staged file cannot carry the target's group, and the
// replace stops before any journal exists.
TEST_F(ReplaceFixture, StagedGroupMustMatchTheTarget) {
    std::string dir = docs + "/caf\xc3\xa9";
    auto pinned = pin();
    ASSERT_TRUE(pinned);
    if (fixture::sh("chgrp nogroup '" + dir + "' 2>/dev/null && chmod g+s '" + dir + "'") != 0)
        GTEST_SKIP() << "cannot change the group here";
    auto r = std::move(pinned->first).execute_hooks(pinned->second, "new\n", op, no_cancel, fixture::soon());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("No rollback, cleanup or retry. Staged group cannot preserve source permissions"));
    EXPECT_FALSE(fixture::exists(op + "/journal.jsonl"));
    EXPECT_EQ(fixture::read_file(dir + "/menu.txt"), "tea\r\ncoffee\n");
}

// Another writer changes the target right after the journal's first record is
// written (as a crash or a race there would leave it): the operation folder
// keeps all three artifacts and a one-record journal, and the target is not
// exchanged.
TEST_F(ReplaceFixture, ChangeAfterJournalLeavesCompleteArtifactsAndNoExchange) {
    std::string dir = docs + "/caf\xc3\xa9", target = dir + "/menu.txt";
    auto pinned = pin();
    ASSERT_TRUE(pinned);
    // The target changes right after the journal is on disk.
    native_external_replace::testing::after_journal = [&] {
        int fd = ::open(target.c_str(), O_WRONLY | O_APPEND);
        (void)!::write(fd, "x", 1);
        ::close(fd);
    };
    auto r = std::move(pinned->first).execute_hooks(pinned->second, "new\n", op, no_cancel, fixture::soon());
    native_external_replace::testing::after_journal = nullptr;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Replacement outcome/artifacts may be partial or uncertain. Inspect target and " + op +
                             " (original.snapshot, replacement.stage, journal.jsonl). No rollback, cleanup or retry. "
                             "Original identity, mode or content changed; no replacement authorized");
    EXPECT_EQ(lines(fixture::read_file(op + "/journal.jsonl")).size(), 1u);
    EXPECT_EQ(fixture::read_file(op + "/original.snapshot"), "tea\r\ncoffee\n");
    EXPECT_EQ(fixture::read_file(op + "/replacement.stage"), "new\n");
    EXPECT_EQ(fixture::read_file(target), "tea\r\ncoffee\nx");
    // The inspector shows a prepared-only journal naming this target, and the
    // approved original bytes in the snapshot.
    std::string opname = op.substr(op.rfind('/') + 1);
    auto report = native_replace_recovery::inspect(docs, "documents", "caf\xc3\xa9/" + opname,
                                                   "caf\xc3\xa9/menu.txt", fixture::soon());
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["journalPhasesUntrusted"], nlohmann::json({"prepared_not_proof_of_execution"}));
    EXPECT_EQ((*report)["journalTargetMatchesSelectionUntrusted"], true);
    EXPECT_EQ((*report)["snapshot"]["sha256"], rp::hash("tea\r\ncoffee\n"));
}

}  // namespace
