#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tav-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }

    fs::path dir_;
};

TEST(OsErrorText, DescriptionAndNumber) {
    EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(base::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
    auto file = dir_ / "store.json";
    ASSERT_TRUE(base::write_atomic(file, "one"));
    ASSERT_TRUE(base::write_atomic(file, "two"));
    EXPECT_EQ(slurp(file), "two");
    EXPECT_EQ(names(), std::set<std::string>{"store.json"});
    EXPECT_EQ(mode_of(file), 0666 & ~0022);

    // A fixed temporary name is reused (and truncated) by the next write.
    put(dir_ / "store.json.tmp", "stale leftover that is longer");
    ASSERT_TRUE(base::write_atomic(file, "three", {.temp_name = "store.json.tmp"}));
    EXPECT_EQ(slurp(file), "three");
    EXPECT_EQ(names(), std::set<std::string>{"store.json"});
}

TEST_F(Files, FailedWriteLeavesThePreviousFile) {
    auto file = dir_ / "store.json";
    put(file, "old");

    // The temporary cannot be created: a folder holds its name.
    fs::create_directory(dir_ / "busy.tmp");
    auto r = base::write_atomic(file, "new", {.temp_name = "busy.tmp"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::os_error_text(EISDIR));
    EXPECT_EQ(slurp(file), "old");

    // The rename fails (a non-empty folder in the way): the temporary goes,
    // unless asked to keep it.
    auto blocked = dir_ / "blocked";
    fs::create_directories(blocked / "inside");
    r = base::write_atomic(blocked, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::os_error_text(EISDIR));
    EXPECT_EQ(names(), (std::set<std::string>{"blocked", "busy.tmp", "store.json"}));
    r = base::write_atomic(blocked, "new", {.temp_name = "blocked.tmp", .keep_temp_on_failure = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(dir_ / "blocked.tmp"), "new");

    r = base::write_atomic(dir_ / "missing" / "x.json", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::os_error_text(ENOENT));
}

TEST_F(Files, LinksAreReplacedOrRefusedNeverFollowed) {
    auto target = dir_ / "target";
    put(target, "secret");
    fs::create_symlink(target, dir_ / "link.json");
    ASSERT_TRUE(base::write_atomic(dir_ / "link.json", "new"));
    EXPECT_FALSE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(slurp(dir_ / "link.json"), "new");
    EXPECT_EQ(slurp(target), "secret");

    // A link planted at a fixed temporary name is not written through.
    fs::create_symlink(target, dir_ / "s.json.tmp");
    auto r = base::write_atomic(dir_ / "s.json", "new", {.temp_name = "s.json.tmp"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::os_error_text(ELOOP));
    EXPECT_EQ(slurp(target), "secret");

    fs::create_symlink(target, dir_ / "read-link");
    auto read = base::read_file(dir_ / "read-link", 100, /*follow_links=*/false);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), base::os_error_text(ELOOP));
    EXPECT_EQ(*base::read_file(dir_ / "read-link"), "secret");
}

TEST_F(Files, SecretFileIsExactly0600WhateverTheUmask) {
    mode_t old = ::umask(0);
    auto r = base::write_secret_file(dir_ / "key.json", "k");
    ::umask(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(mode_of(dir_ / "key.json"), 0600);
    // Replacing a looser file leaves the secret 0600 too.
    put(dir_ / "loose", "x");
    fs::permissions(dir_ / "loose", fs::perms(0644));
    ASSERT_TRUE(base::write_secret_file(dir_ / "loose", "k"));
    EXPECT_EQ(mode_of(dir_ / "loose"), 0600);
}

TEST_F(Files, PrivateFolders) {
    mode_t old = ::umask(0);
    auto nested = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(base::create_private_dir(nested));
    ::umask(old);
    EXPECT_EQ(mode_of(dir_ / "a"), 0700);
    EXPECT_EQ(mode_of(nested), 0700);
    EXPECT_TRUE(base::create_private_dir(nested));  // exists already: fine

    auto open = dir_ / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0755));
    ASSERT_TRUE(base::create_private_dir(open));
    EXPECT_EQ(mode_of(open), 0755);
    ASSERT_TRUE(base::create_private_dir(open, /*tighten_existing=*/true));
    EXPECT_EQ(mode_of(open), 0700);

    fs::create_symlink(open, dir_ / "link");
    auto r = base::create_private_dir(dir_ / "link");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::os_error_text(ELOOP));
    put(dir_ / "file", "x");
    r = base::create_private_dir(dir_ / "file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::os_error_text(ENOTDIR));
}

TEST_F(Files, BoundedReads) {
    put(dir_ / "f", "0123456789");
    EXPECT_EQ(*base::read_file(dir_ / "f", 10), "0123456789");
    auto big = base::read_file(dir_ / "f", 9);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), base::os_error_text(EFBIG));

    auto missing = base::read_file(dir_ / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto maybe = base::read_file_if_exists(dir_ / "nope");
    ASSERT_TRUE(maybe);
    EXPECT_FALSE(maybe->has_value());
    EXPECT_EQ(**base::read_file_if_exists(dir_ / "f"), "0123456789");

    auto folder = base::read_file(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), base::os_error_text(EISDIR));
}

}  // namespace
