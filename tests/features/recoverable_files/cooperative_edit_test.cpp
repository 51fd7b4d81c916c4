#include "features/recoverable_files/api/edit_io.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>

#include "features/workspace_files/fixture.hpp"

namespace co = native_edit_io::cooperative;
using Kind = co::Error::Kind;
using fixture::TempDir;

namespace {

std::atomic<bool> no_cancel{false};

struct CoopFixture : ::testing::Test {
    TempDir t;
    std::string root = t / "root";
    void SetUp() override {
        fixture::mkdirs(root + "/sub", 0755);
        ::chmod(root.c_str(), 0755);
        fixture::write_file(root + "/sub/a.txt", "old text\n", 0644);
    }
    co::EditResult<co::ApprovedEdit> approve(std::string rel = "sub/a.txt", std::string orig = "old text\n",
                                             std::string repl = "new text\n", std::string turn = "t", bool ok = true) {
        return co::ApprovedEdit::from_host_approval(root, rel, orig, repl, turn, fixture::soon(), ok);
    }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(root + "/sub"))
            if (e.path().filename().string().starts_with(".tavlinor-edit-")) out.push_back(e.path().string());
        return out;
    }
};

TEST_F(CoopFixture, PublishesByRenameAndKeepsTheOriginal) {
    ::chmod((root + "/sub/a.txt").c_str(), 0640);
    auto ino = fixture::inode(root + "/sub/a.txt");
    auto e = approve();
    ASSERT_TRUE(e) << e.error().to_string();
    auto p = co::publish(std::move(*e), "t", no_cancel);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(fixture::read_file(root + "/sub/a.txt"), "new text\n");
    EXPECT_NE(fixture::inode(root + "/sub/a.txt"), ino);
    EXPECT_EQ(fixture::mode_of(root + "/sub/a.txt"), 0640u);
    auto s = stages();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s[0]), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(fixture::read_file(s[0] + "/original.utf8"), "old text\n");
    EXPECT_EQ(fixture::mode_of(s[0] + "/original.utf8"), 0600u);
    EXPECT_EQ(p->original_copy, "sub/" + s[0].substr(s[0].rfind('/') + 1) + "/original.utf8");
    EXPECT_EQ(p->folder_inode, fixture::inode(root + "/sub"));
}

TEST_F(CoopFixture, ApprovalRules) {
    EXPECT_EQ(approve("sub/a.txt", "old text\n", "x", "t", false).error().kind, Kind::Denied);
    EXPECT_EQ(approve("sub/a.txt", "old text\n", "x", "").error().kind, Kind::WrongTurn);
    EXPECT_EQ(approve("sub/a.txt", "old text\n", "x", std::string(129, 't')).error().kind, Kind::WrongTurn);
    EXPECT_EQ(approve("sub/a.txt", "same", "same").error().kind, Kind::UnsupportedFile);
    for (std::string bad : {"../a.txt", "/sub/a.txt", "./sub/a.txt", "sub/a:b.txt", "sub\\a.txt", ""})
        EXPECT_EQ(approve(bad).error().kind, Kind::InvalidPath) << bad;
    EXPECT_EQ(approve("sub/a.txt", "stale\n").error().kind, Kind::Conflict);
    struct Case { std::string setup; } cases[] = {
        {"ln '" + root + "/sub/a.txt' '" + root + "/h'"},
        {"chown nobody '" + root + "/sub/a.txt'"},
        {"chmod 664 '" + root + "/sub/a.txt'"},
        {"chmod 775 '" + root + "/sub'"},
        {"head -c 1048577 /dev/zero | tr '\\0' x > '" + root + "/sub/a.txt'"},
    };
    for (auto& c : cases) {
        fixture::sh("rm -f '" + root + "/h'; chmod 755 '" + root + "/sub'");
        fixture::write_file(root + "/sub/a.txt", "old text\n", 0644);
        if (fixture::sh(c.setup) != 0) continue;  // chown needs privileges
        EXPECT_EQ(approve().error().kind, Kind::UnsupportedFile) << c.setup;
    }
}

TEST_F(CoopFixture, BusyConflictAndExhaustedStageNames) {
    {
        auto e = approve();
        ASSERT_TRUE(e);
        int other = ::open((root + "/sub").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        EXPECT_EQ(co::publish(std::move(*e), "t", no_cancel).error().kind, Kind::Busy);
        ::close(other);
        EXPECT_TRUE(stages().empty());
    }
    {
        auto e = approve();
        fixture::write_file(root + "/sub/a.txt", "changed\n", 0644);
        EXPECT_EQ(co::publish(std::move(*e), "t", no_cancel).error().kind, Kind::Conflict);
        EXPECT_TRUE(stages().empty());
        fixture::write_file(root + "/sub/a.txt", "old text\n", 0644);
    }
    {
        auto e = approve();
        auto next = co::SEQ.load();
        for (std::uint64_t k = next; k < next + 128; ++k)
            fixture::mkdirs(root + "/sub/.tavlinor-edit-" + std::to_string(::getpid()) + "-" + std::to_string(k));
        EXPECT_EQ(co::publish(std::move(*e), "t", no_cancel).error().to_string(), "StageExhausted");
    }
    {
        auto e = approve();
        EXPECT_EQ(co::publish(std::move(*e), "other", no_cancel).error().kind, Kind::WrongTurn);
    }
}

}  // namespace
