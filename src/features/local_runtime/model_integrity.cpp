#include "features/local_runtime/api/model_integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/poisonable.hpp"

namespace model_integrity {

namespace {

constexpr std::size_t kBlock = 1 << 20;

}  // namespace

// Files that passed a full pass through verify_cached, at most one key per
// canonical path; the set lives as long as the process.
base::Poisonable<std::vector<CacheKey>> VERIFIED;
// Serialises the passes of verify_cached.
base::Poisonable<int> HASHING;
// Numbers quarantine attempts.
std::atomic<std::uint64_t> QUARANTINE_SEQUENCE{0};

namespace {

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The pass shared by the blocking and the checked forms.
Status pass(const std::filesystem::path& path, std::uint64_t expected_size, std::string_view expected_sha256,
            const ProgressCheck* progress) {
    const CacheKey start = TRY(key(path, expected_size, expected_sha256));
    if (start.actual_size != expected_size)
        return base::fail("Model asset size mismatch: expected " + std::to_string(expected_size) + ", found " +
                          std::to_string(start.actual_size) + ".");
    if (progress) TRY((*progress)(0, expected_size));
    Fd fd(::open(start.canonical_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return base::fail("Cannot open model asset: " + base::last_os_error());
    std::vector<char> buffer(kBlock, 0);
    base::Sha256 sha;
    std::uint64_t total = 0;
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return base::fail("Cannot read model asset: " + base::last_os_error());
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > expected_size) return base::fail(kGrew);
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        if (progress) {
            TRY((*progress)(total, expected_size));
            std::this_thread::yield();
        }
    }
    if (total != expected_size) return base::fail(kChangedDuringPass);
    const CacheKey closing = TRY(key(path, expected_size, expected_sha256));
    if (!(closing == start)) return base::fail(kChangedDuringPass);
    if (sha.finish_hex() != start.expected_digest) return base::fail(kShaMismatch);
    return base::ok();
}

bool contains(const std::vector<CacheKey>& set, const CacheKey& k) {
    for (const auto& e : set)
        if (e == k) return true;
    return false;
}

}  // namespace

Result<CacheKey> key(const std::filesystem::path& path, std::uint64_t expected_size, std::string_view expected_sha256) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return base::fail("Cannot locate model asset: " + ec.message());
    struct stat st{};
    if (::stat(canonical.c_str(), &st) != 0) return base::fail("Cannot inspect model asset: " + base::last_os_error());
    if (!S_ISREG(st.st_mode)) return base::fail(kNotRegular);
    if (!is_hex_digest(expected_sha256)) return base::fail(kBadDigest);
    CacheKey k;
    k.canonical_path = std::move(canonical);
    k.expected_digest = lower(expected_sha256);
    k.mtime_seconds = st.st_mtim.tv_sec;
    k.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    k.actual_size = static_cast<std::uint64_t>(st.st_size);
    k.expected_size = expected_size;
    return k;
}

Status verify_with_progress(const std::filesystem::path& path, std::uint64_t expected_size,
                            std::string_view expected_sha256) {
    return pass(path, expected_size, expected_sha256, nullptr);
}

Status verify_async_with(const std::filesystem::path& path, std::uint64_t expected_size,
                         std::string_view expected_sha256, const ProgressCheck& progress) {
    return pass(path, expected_size, expected_sha256, &progress);
}

Status verify_cached(const std::filesystem::path& path, std::uint64_t expected_size, std::string_view expected_sha256) {
    const CacheKey first = TRY(key(path, expected_size, expected_sha256));
    {
        auto set = TRY(VERIFIED.lock_or(kCacheLockFailed));
        if (contains(set.get(), first)) return base::ok();
    }
    auto hashing = TRY(HASHING.lock_or(kHashingLockFailed));
    {
        auto set = TRY(VERIFIED.lock_or(kCacheLockFailed));
        if (contains(set.get(), first)) return base::ok();
    }
    TRY(verify_with_progress(path, expected_size, expected_sha256));
    const CacheKey second = TRY(key(path, expected_size, expected_sha256));
    if (!(second == first)) return base::fail(kChangedWhileVerifying);
    auto set = TRY(VERIFIED.lock_or(kCacheLockFailed));
    std::erase_if(set.get(), [&](const CacheKey& e) { return e.canonical_path == second.canonical_path; });
    set.get().push_back(second);
    return base::ok();
}

namespace {

std::string decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return out;
}

}  // namespace

Result<std::filesystem::path> quarantine(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return base::fail("Cannot inspect corrupt model asset: " + base::last_os_error());
    if (!S_ISREG(st.st_mode)) return base::fail(kQuarantineRefused);
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    const std::filesystem::path name = path.filename();
    if (name.empty()) return base::fail(kNoFilename);
    const auto since_epoch = base::clock().wall().time_since_epoch();
    if (since_epoch.count() < 0) return base::fail("Cannot timestamp quarantine: the clock reads before 1970");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    const unsigned __int128 stamp = static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u +
                                    static_cast<unsigned __int128>(nanos.count());
    const std::string prefix = name.native() + ".corrupt-" + decimal(stamp) + "-" + std::to_string(::getpid()) + "-";
    std::uint64_t sequence = QUARANTINE_SEQUENCE.fetch_add(1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (attempt > 0) sequence = QUARANTINE_SEQUENCE.fetch_add(1);
        const std::filesystem::path folder = parent / (prefix + std::to_string(sequence));
        if (::mkdir(folder.c_str(), 0777) != 0) {
            if (errno == EEXIST) continue;
            return base::fail("Cannot reserve quarantine directory: " + base::last_os_error());
        }
        const std::filesystem::path moved = folder / name;
        if (::rename(path.c_str(), moved.c_str()) != 0)
            return base::fail("Cannot preserve corrupt model in " + moved.string() + ": " + base::last_os_error());
        return moved;
    }
    return base::fail(kQuarantineExhausted);
}

}  // namespace model_integrity
