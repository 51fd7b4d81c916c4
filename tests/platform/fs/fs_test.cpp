#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "features/workspace_files/fixture.hpp"

namespace fs = platform::fs;
using fixture::TempDir;

namespace {

fs::Fd open_dir(const std::string& p) {
    auto fd = fs::open_at(AT_FDCWD, p, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(fd.has_value());
    return std::move(*fd);
}

TEST(PlatformFs, OpenNeverFollowsLinksAndPathOpensRefuseThem) {
    TempDir t;
    fixture::write_file(t / "f", "x");
    fixture::sh("ln -s f '" + (t / "link") + "'");
    auto dir = open_dir(t.path());
    EXPECT_EQ(fs::open_at(dir.get(), "link", O_RDONLY).error(), ELOOP);
    EXPECT_EQ(fs::open_path(dir.get(), "link", false).error(), ELOOP);
    EXPECT_EQ(fs::open_path(dir.get(), "f", true).error(), ENOTDIR);
    EXPECT_TRUE(fs::open_path(dir.get(), "f", false).has_value());
    EXPECT_EQ(fs::open_at(dir.get(), std::string("a\0b", 3), O_RDONLY).error(), EINVAL);
    EXPECT_EQ(fs::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(PlatformFs, ExchangeSwapsObjectsAndNoReplaceNeverReplaces) {
    TempDir t;
    fixture::write_file(t / "a", "A");
    fixture::write_file(t / "b", "B");
    auto ia = fixture::inode(t / "a");
    auto dir = open_dir(t.path());
    ASSERT_TRUE(fs::exchange_names(dir.get(), "a", dir.get(), "b").has_value());
    EXPECT_EQ(fixture::read_file(t / "a"), "B");
    EXPECT_EQ(fixture::inode(t / "b"), ia);
    EXPECT_EQ(fs::rename_noreplace(dir.get(), "a", dir.get(), "b").error(), EEXIST);
    EXPECT_EQ(fixture::read_file(t / "b"), "A");
    ASSERT_TRUE(fs::rename_noreplace(dir.get(), "a", dir.get(), "c").has_value());
    EXPECT_FALSE(fixture::exists(t / "a"));
    EXPECT_EQ(fs::exchange_names(dir.get(), "missing", dir.get(), "c").error(), ENOENT);
}

TEST(PlatformFs, FlagsWordIgnoresBookkeepingButSeesAttributesThatMatter) {
    TempDir t;
    fixture::write_file(t / "f", "x");
    auto fd = fs::open_at(AT_FDCWD, t / "f", O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(*fs::file_flags(fd->get()), 0u);  // ext4 extents flag is not judged
    if (fixture::sh("chattr +A '" + (t / "f") + "' 2>/dev/null") != 0) GTEST_SKIP() << "no chattr here";
    EXPECT_NE(*fs::file_flags(fd->get()), 0u);
}

TEST(PlatformFs, ExtendedAclIsMoreThanTheThreeBaseEntries) {
    TempDir t;
    if (!fixture::acl_supported(t.path())) GTEST_SKIP() << "file system has no ACLs";
    fixture::write_file(t / "f", "x");
    fixture::mkdirs(t / "d");
    auto f = fs::open_at(AT_FDCWD, t / "f", O_RDONLY);
    auto d = fs::open_path(AT_FDCWD, t / "d", true);
    ASSERT_TRUE(f && d);
    EXPECT_EQ(*fs::extended_acl_entries(f->get()), 0u);
    EXPECT_EQ(*fs::extended_acl_entries(d->get()), 0u);
    fixture::sh("setfacl -m u:nobody:r '" + (t / "f") + "'");
    fixture::sh("setfacl -d -m u:nobody:r '" + (t / "d") + "'");
    EXPECT_GT(*fs::extended_acl_entries(f->get()), 0u);
    EXPECT_GT(*fs::extended_acl_entries(d->get()), 0u);  // default ACL through a path-only descriptor
}

TEST(PlatformFs, ExtendedAttributesListAndReadThroughBothKindsOfDescriptor) {
    TempDir t;
    if (!fixture::xattr_supported(t.path())) GTEST_SKIP() << "no user xattrs";
    fixture::write_file(t / "f", "x");
    fixture::sh("setfattr -n user.one -v hello '" + (t / "f") + "'");
    auto f = fs::open_at(AT_FDCWD, t / "f", O_RDONLY);
    auto p = fs::open_path(AT_FDCWD, t / "f", false);
    for (int fd : {f->get(), p->get()}) {
        auto names = fs::xattr_names(fd, 4096);
        ASSERT_TRUE(names);
        EXPECT_EQ(fs::split_names(*names), std::vector<std::string>{"user.one"});
        EXPECT_EQ(*fs::xattr_value(fd, "user.one", 100), "hello");
    }
    EXPECT_EQ(fs::xattr_names(f->get(), 3).error(), ERANGE);
}

}  // namespace
