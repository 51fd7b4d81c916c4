#include "features/workspace_files/api/file_write_fd.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/workspace_files/fixture.hpp"

using namespace native_file_write_fd;
namespace wfd = native_file_write_fd::platform;
using Kind = CreateError::Kind;
using fixture::TempDir;

namespace {

std::atomic<bool> no_cancel{false};

bool has_stage_leftover(const std::string& dir) {
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tavlinor-stage-")) return true;
    return false;
}

CreateResult<CreatedFile> create_file(const std::string& root, const std::string& rel, std::string content,
                                      const file_text::CancelFlag& cancel = no_cancel) {
    auto t = ApprovedCreateFd::from_host_approval(root, rel, std::move(content), "turn-1", fixture::soon(), true);
    if (!t) return std::unexpected(t.error());
    return wfd::create(std::move(*t), "turn-1", cancel);
}

TEST(ApprovedCreate, CreatesExclusivelyThroughAStage) {
    TempDir t;
    fixture::mkdirs(t / "a");
    auto made = create_file(t.path(), "a/./b.txt", "hello");
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->bytes, 5u);
    EXPECT_EQ(made->path, "a/./b.txt");
    EXPECT_EQ(fixture::read_file(t / "a/b.txt"), "hello");
    struct stat st;
    ::stat((t / "a/b.txt").c_str(), &st);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(has_stage_leftover(t / "a"));
    EXPECT_EQ(create_file(t.path(), "a//empty.txt", "")->bytes, 0u);

    fixture::mkdirs(t / "a/dir");
    fixture::sh("ln -s nowhere '" + (t / "a/link") + "'");
    for (std::string existing : std::vector<std::string>{"a/b.txt", "a/dir", "a/link"}) {
        EXPECT_EQ(create_file(t.path(), existing, "new").error().kind, Kind::AlreadyExists) << existing;
        EXPECT_FALSE(has_stage_leftover(t / "a"));
    }
    EXPECT_EQ(fixture::read_file(t / "a/b.txt"), "hello");
}

TEST(ApprovedCreate, TicketRulesInOrder) {
    TempDir t;
    auto ticket = [&](std::string rel, std::string content, std::string turn, bool approved = true) {
        return ApprovedCreateFd::from_host_approval(t.path(), rel, std::move(content), turn, fixture::soon(), approved);
    };
    EXPECT_EQ(ticket("x", "", "t", false).error().kind, Kind::ApprovalRequired);
    EXPECT_EQ(ticket("x", std::string(1'048'577, 'a'), "").error().kind, Kind::TooLarge);
    EXPECT_TRUE(ticket("x", std::string(1'048'576, 'a'), std::string(128, 't')).has_value());
    EXPECT_EQ(ticket("x", "", "").error().kind, Kind::InvalidPath);
    EXPECT_EQ(ticket("x", "", std::string(129, 't')).error().kind, Kind::InvalidPath);
    for (std::string bad : std::vector<std::string>{"/abs", "a/../b", "./a", "a:b", "a\\b", "", "..", "x/..", std::string("a\xff")})
        EXPECT_EQ(ticket(bad, "", "t").error().kind, Kind::InvalidPath) << bad;
    EXPECT_EQ(ApprovedCreateFd::from_host_approval(t.path(), "x", "", "t", file_text::now(), true).error().kind,
              Kind::Expired);
    std::atomic<bool> cancel{true};
    EXPECT_EQ(create_file(t.path(), "c.txt", "x", cancel).error().kind, Kind::Cancelled);
    EXPECT_FALSE(fixture::exists(t / "c.txt"));
    auto tk = ticket("d.txt", "x", "t");
    EXPECT_EQ(wfd::create(std::move(*tk), "other", no_cancel).error().kind, Kind::WrongTurn);
}

TEST(ApprovedCreate, UnsafeParentsAndLinksOnTheWay) {
    TempDir t;
    fixture::mkdirs(t / "real");
    fixture::sh("ln -s real '" + (t / "via") + "'");
    auto e = create_file(t.path(), "via/x.txt", "x").error();
    EXPECT_EQ(e.to_string(), "Io(\"Not a directory (os error 20)\")");  // O_DIRECTORY|O_NOFOLLOW on a link
    ::chmod((t / "real").c_str(), 0770);
    EXPECT_EQ(create_file(t.path(), "real/x.txt", "x").error().kind, Kind::UnsafeParent);
    ::chmod((t / "real").c_str(), 0700);
    if (fixture::sh("chown nobody '" + (t / "real") + "' 2>/dev/null") != 0) return;  // needs privileges
    EXPECT_EQ(create_file(t.path(), "real/x.txt", "x").error().kind, Kind::UnsafeParent);
}

TEST(TaskFiles, NamesRoots) {
    for (std::string ok : std::vector<std::string>{"a.txt", "A-b_9.md", std::string(80, 's') + ".txt", "com0.txt", "com10.txt"})
        EXPECT_TRUE(wfd::task_leaf(ok).has_value()) << ok;
    for (std::string bad : std::vector<std::string>{".txt", std::string(81, 's') + ".txt", "a.TXT", "a.text", "a.b.txt", "a b.txt",
                            "\xc3\xa9.txt", "con.txt", "Com1.md", "lpt9.txt", "noext"})
        EXPECT_EQ(wfd::task_leaf(bad).error().kind, Kind::InvalidPath) << bad;

    TempDir t;
    fixture::mkdirs(t / "root");
    fixture::sh("ln -s root '" + (t / "link") + "'");
    EXPECT_TRUE(task_pin(t / "root", {"a.txt"}).has_value());
    EXPECT_EQ(task_pin("rel/root", {"a.txt"}).error().kind, Kind::InvalidPath);
    EXPECT_EQ(task_pin(t / "root/../root", {"a.txt"}).error().kind, Kind::InvalidPath);
    EXPECT_EQ(task_pin(t / "link", {"a.txt"}).error().kind, Kind::Io);
    fixture::write_file(t / "root/taken.txt", "x");
    fixture::mkdirs(t / "root/dir.txt");
    fixture::sh("ln -s taken.txt '" + (t / "root/ln.md") + "'");
    EXPECT_EQ(task_pin(t / "root", {"a.txt", "taken.txt"}).error().kind, Kind::AlreadyExists);
    EXPECT_EQ(task_pin(t / "root", {"dir.txt"}).error().kind, Kind::InvalidPath);
    EXPECT_EQ(task_pin(t / "root", {"ln.md"}).error().kind, Kind::InvalidPath);

    std::string r = t / "root";
    struct Case { std::string setup, undo; bool needs_acl = false, needs_xattr = false; } cases[] = {
        {"chmod 0750 '" + r + "'", "chmod 0700 '" + r + "'"},
        {"setfacl -m u:nobody:rwx '" + r + "'", "setfacl -b '" + r + "'", true},
        {"chattr +A '" + r + "'", "chattr -A '" + r + "'"},
        {"setfattr -n user.tag -v 1 '" + r + "'", "setfattr -x user.tag '" + r + "'", false, true},
    };
    for (auto& c : cases) {
        if ((c.needs_acl && !fixture::acl_supported(t.path())) || (c.needs_xattr && !fixture::xattr_supported(t.path())))
            continue;
        if (fixture::sh(c.setup + " 2>/dev/null") != 0) continue;
        EXPECT_EQ(task_pin(r, {"a.txt"}).error().kind, Kind::UnsafeParent) << c.setup;
        fixture::sh(c.undo);
    }

    auto pinned = task_pin(r, {"a.txt"});
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(task_recheck(r, pinned->get()).has_value());
    fixture::sh("mv '" + r + "' '" + (t / "moved") + "' && mkdir -m 700 '" + r + "'");
    EXPECT_EQ(task_recheck(r, pinned->get()).error().kind, Kind::UnsafeParent);
}

struct Retained : ::testing::Test {
    TempDir t;
    std::string root = t / "task";
    void SetUp() override { fixture::mkdirs(root); }
    std::expected<wfd::RetainedCreatedFile, std::string> make(const std::string& name, std::string content) {
        auto fd = task_pin(root, {name});
        if (!fd) return std::unexpected(fd.error().to_string());
        return create_task_file(root, name, std::move(content), "turn", fixture::soon(), std::move(*fd), no_cancel);
    }
};

TEST_F(Retained, CreationBoundsAndCollisions) {
    ASSERT_TRUE(make("max.txt", std::string(16'384, 'x')).has_value());
    auto big = make("big.txt", std::string(16'385, 'x'));
    EXPECT_EQ(big.error(), "Retained staged creation failed: InvalidPath; target " + root +
                               "/big.txt; staging not created; publication not confirmed; no ownership proof, retry, "
                               "overwrite or rollback. Unpublished staging may have been cleaned; any published target "
                               "remains. Same-account races are not atomic CAS.");
    auto fd = task_pin(root, {"late.txt"});
    fixture::write_file(root + "/late.txt", "theirs");
    auto clash = create_task_file(root, "late.txt", "mine", "turn", fixture::soon(), std::move(*fd), no_cancel);
    EXPECT_TRUE(clash.error().starts_with("Retained staged creation failed: AlreadyExists; target " + root +
                                          "/late.txt; staging " + root + "/.tavlinor-stage-"));
    EXPECT_EQ(fixture::read_file(root + "/late.txt"), "theirs");
    EXPECT_FALSE(has_stage_leftover(root));
    auto fd2 = task_pin(root, {});
    EXPECT_TRUE(create_task_file(root, "a/b.txt", "x", "turn", fixture::soon(), std::move(*fd2), no_cancel)
                    .error()
                    .starts_with("Retained staged creation failed: InvalidPath"));
}

TEST_F(Retained, VerifyNoticesOutsideChanges) {
    std::string f = root + "/n.txt";
    struct Case { std::string change; Kind kind; } cases[] = {
        {"printf x >> '" + f + "'", Kind::TooLarge},
        {"printf 'HELLO' > '" + f + "'", Kind::InvalidPath},
        {"ln '" + f + "' '" + root + "/other.txt'", Kind::UnsafeParent},
        {"printf hello > '" + root + "/x' && chmod 600 '" + root + "/x' && mv '" + root + "/x' '" + f + "'",
         Kind::UnsafeParent},
        {"mv '" + f + "' '" + root + "/away.txt' && printf hello > '" + f + "' && chmod 600 '" + f + "'",
         Kind::InvalidPath},
    };
    for (auto& c : cases) {
        fixture::sh("rm -f '" + root + "'/*");
        auto h = make("n.txt", "hello");
        ASSERT_TRUE(h) << h.error();
        fixture::sh("touch -d '2001-01-01' '" + f + "'");  // time stamps alone change nothing
        ASSERT_TRUE(h->verify("turn", no_cancel).has_value());
        fixture::sh(c.change);
        EXPECT_EQ(h->verify("turn", no_cancel).error().kind, c.kind) << c.change;
    }
}

TEST_F(Retained, ReplaceWithBackupRewritesInPlace) {
    auto target = make("doc.md", "a longer original text");
    auto backup = make("doc-backup.md", "a longer original text");
    ASSERT_TRUE(target && backup);
    auto ino = fixture::inode(root + "/doc.md");
    EXPECT_TRUE(target->replace_with_backup("turn", "a longer original text", std::string(16'385, 'x'), *backup, no_cancel)
                    .error()
                    .starts_with("Task-created edit uncertain: InvalidPath; original target " + root +
                                 "/doc.md; predecessor backup " + root + "/doc-backup.md; partial bytes"));
    EXPECT_FALSE(target->replace_with_backup("turn", "a longer original text", "x", *target, no_cancel).has_value());
    ASSERT_TRUE(target->replace_with_backup("turn", "a longer original text", "short", *backup, no_cancel).has_value());
    EXPECT_EQ(fixture::read_file(root + "/doc.md"), "short");
    EXPECT_EQ(fixture::inode(root + "/doc.md"), ino);
    EXPECT_EQ(*target->read_owned("turn", no_cancel), "short");
    EXPECT_EQ(*backup->read_owned("turn", no_cancel), "a longer original text");
    EXPECT_EQ(target->read_owned("other", no_cancel).error().kind, Kind::WrongTurn);
}

}  // namespace
