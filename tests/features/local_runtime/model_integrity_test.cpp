#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "features/local_runtime/api/model_integrity.hpp"

namespace fs = std::filesystem;
namespace mi = model_integrity;

namespace {

constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ModelIntegrity : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("mi-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path p = root_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
};

TEST_F(ModelIntegrity, AcceptsThePinnedFileThroughALinkAndInEitherCase) {
    const fs::path file = write("model.gguf", "abc");
    fs::create_symlink(file, root_ / "link.gguf");
    EXPECT_TRUE(mi::verify_with_progress(file, 3, kAbcDigest));
    EXPECT_TRUE(mi::verify_with_progress(root_ / "link.gguf", 3, kAbcDigest));
    std::string upper = kAbcDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(mi::verify_with_progress(file, 3, upper));
    auto lower_key = mi::key(file, 3, kAbcDigest);
    auto upper_key = mi::key(root_ / "link.gguf", 3, upper);
    ASSERT_TRUE(lower_key && upper_key);
    EXPECT_EQ(*lower_key, *upper_key);
    EXPECT_EQ(upper_key->canonical_path, fs::canonical(file));

    const fs::path empty = write("empty.gguf", "");
    EXPECT_TRUE(mi::verify_with_progress(empty, 0, kEmptyDigest));
}

TEST_F(ModelIntegrity, RefusesWithTheVerdictThatApplies) {
    const fs::path file = write("model.gguf", "abc");
    fs::create_directories(root_ / "dir");
    std::string bad_char = kAbcDigest;
    bad_char[10] = 'g';
    const std::string longer = std::string(kAbcDigest) + "0";
    struct Case {
        fs::path path;
        std::uint64_t size;
        std::string digest;
        std::string error;
    } cases[] = {
        {file, 3, std::string(kAbcDigest).substr(1), "Expected model SHA256 must contain 64 hexadecimal characters."},
        {file, 3, longer, "Expected model SHA256 must contain 64 hexadecimal characters."},
        {file, 3, bad_char, "Expected model SHA256 must contain 64 hexadecimal characters."},
        {file, 4, kAbcDigest, "Model asset size mismatch: expected 4, found 3."},
        {file, 3, kEmptyDigest, "Model asset SHA256 mismatch; refusing to activate it."},
        {root_ / "dir", 3, kAbcDigest, "Model asset is not a regular file."},
    };
    for (const auto& c : cases) {
        auto r = mi::verify_with_progress(c.path, c.size, c.digest);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    auto missing = mi::verify_with_progress(root_ / "absent.gguf", 3, kAbcDigest);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot locate model asset: ")) << missing.error();
    EXPECT_EQ(read(file), "abc");
}

TEST_F(ModelIntegrity, CachedVerificationReadsAnUnchangedFileOnceAndAChangedOneAgain) {
    const fs::path file = write("model.gguf", "abc");
    ASSERT_TRUE(mi::verify_cached(file, 3, kAbcDigest));
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Same size and modification time, other bytes: the cache answers without reading.
    { std::ofstream(file, std::ios::binary) << "xyz"; }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_TRUE(mi::verify_cached(file, 3, kAbcDigest));
    // A new modification time is a new key: read again, and refused.
    const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    auto again = mi::verify_cached(file, 3, kAbcDigest);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Model asset SHA256 mismatch; refusing to activate it.");
    // The right bytes under the new time replace the cached key.
    { std::ofstream(file, std::ios::binary) << "abc"; }
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    EXPECT_TRUE(mi::verify_cached(file, 3, kAbcDigest));
}

TEST_F(ModelIntegrity, CheckedPassReportsEveryBlockAndStopsOnTheCheckOrAWriter) {
    const std::string bytes(2 * 1048576 + 1000, 'm');
    const std::string digest = base::sha256_hex(bytes);
    const fs::path file = write("model.gguf", bytes);

    std::vector<std::uint64_t> seen;
    ASSERT_TRUE(mi::verify_async_with(file, bytes.size(), digest, [&](std::uint64_t done, std::uint64_t total) -> Status {
        EXPECT_EQ(total, bytes.size());
        seen.push_back(done);
        return base::ok();
    }));
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1048576, 2097152, bytes.size()}));

    auto stopped = mi::verify_async_with(file, bytes.size(), digest, [](std::uint64_t done, std::uint64_t) -> Status {
        if (done > 0) return base::fail("stop here");
        return base::ok();
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "stop here");

    auto grown = mi::verify_async_with(file, bytes.size(), digest, [&](std::uint64_t done, std::uint64_t) -> Status {
        if (done == 1048576) std::ofstream(file, std::ios::binary | std::ios::app) << std::string(1048576, 'g');
        return base::ok();
    });
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), "Model asset changed size during verification.");

    { std::ofstream(file, std::ios::binary) << bytes; }
    auto shrunk = mi::verify_async_with(file, bytes.size(), digest, [&](std::uint64_t done, std::uint64_t) -> Status {
        if (done == 1048576) fs::resize_file(file, 1048576 + 10);
        return base::ok();
    });
    ASSERT_FALSE(shrunk);
    EXPECT_EQ(shrunk.error(), "Model asset changed during verification; retry after the writer finishes.");
}

TEST_F(ModelIntegrity, QuarantineMovesARegularFileIntoAFreshFolderBesideIt) {
    base::ScopedManualClock clock;  // wall clock at 1,800,000,000 s
    const std::string stamp = "1800000000000000000";
    const std::string pid = std::to_string(::getpid());

    auto first = mi::quarantine(write("a.gguf", "one"));
    ASSERT_TRUE(first) << first.error();
    const std::string folder = first->parent_path().filename().string();
    const std::string prefix = "a.gguf.corrupt-" + stamp + "-" + pid + "-";
    ASSERT_TRUE(folder.starts_with(prefix)) << folder;
    EXPECT_EQ(first->filename(), "a.gguf");
    EXPECT_EQ(first->parent_path().parent_path(), root_);
    EXPECT_EQ(read(*first), "one");
    EXPECT_FALSE(fs::exists(root_ / "a.gguf"));

    // The next candidate name is taken: the one after it is used.
    const std::uint64_t sequence = std::stoull(folder.substr(prefix.size()));
    fs::create_directory(root_ / ("b.gguf.corrupt-" + stamp + "-" + pid + "-" + std::to_string(sequence + 1)));
    auto second = mi::quarantine(write("b.gguf", "two"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second,
              root_ / ("b.gguf.corrupt-" + stamp + "-" + pid + "-" + std::to_string(sequence + 2)) / "b.gguf");

    // A bare name uses the current folder.
    const fs::path here = fs::current_path();
    fs::current_path(root_);
    write("c.gguf", "three");
    auto bare = mi::quarantine("c.gguf");
    fs::current_path(here);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->parent_path().parent_path(), fs::path("."));
    EXPECT_EQ(read(root_ / bare->relative_path()), "three");
}

TEST_F(ModelIntegrity, QuarantineRefusesLinksDirectoriesAndMissingFiles) {
    const fs::path file = write("model.gguf", "abc");
    fs::create_symlink(file, root_ / "link.gguf");
    fs::create_directories(root_ / "dir");
    for (const fs::path& p : {root_ / "link.gguf", root_ / "dir"}) {
        auto r = mi::quarantine(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Only regular model files may be quarantined; symlinks and directories are refused.");
    }
    EXPECT_TRUE(fs::is_symlink(root_ / "link.gguf"));
    auto missing = mi::quarantine(root_ / "absent.gguf");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot inspect corrupt model asset: ")) << missing.error();
    // Nothing but the three entries made above.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3);
}

}  // namespace
