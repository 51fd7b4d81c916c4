#include "features/policy/policy_upgrade_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/fs.hpp"

namespace native_policy_upgrade_store {

namespace pfs = ::platform::fs;

namespace {

std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }

constexpr std::string_view kOpenUnsafe = "Policy file unavailable or unsafe";

// One openat with no link followed and no blocking on odd files.
pfs::SysResult<pfs::Fd> open_at(int dir, std::string_view name, int flags, mode_t mode = 0) {
    return pfs::open_at(dir, name, flags | O_NONBLOCK, mode);
}

std::string identity_text(const struct stat& st) {
    return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

Status no_acl(int fd) {
    auto entries = pfs::extended_acl_entries(fd);
    if (!entries) return fail(entries.error() == EINVAL ? "Private ACL invalid" : "Private ACL query failed");
    if (*entries != 0) return fail("Private extended ACL not empty");
    return base::ok();
}

Status directory(int fd, bool strict) {
    auto st = pfs::stat_fd(fd);
    if (!st) return fail("Directory metadata unavailable");
    const mode_t forbidden = strict ? 077 : 022;
    if (!S_ISDIR(st->st_mode) || st->st_uid != pfs::effective_uid() || (st->st_mode & forbidden) != 0)
        return fail("Policy directory ownership/mode unsafe");
    return no_acl(fd);
}

Result<pfs::Fd> root_walk(const std::string& root) {
    if (root.find('\0') != std::string::npos) return fail("Invalid policy store path");
    std::filesystem::path path(root);
    if (!path.is_absolute()) return fail("Host absolute root required");
    auto current = open_at(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
    if (!current) return fail(kOpenUnsafe);
    pfs::Fd fd = std::move(*current);
    bool first = true;
    for (const auto& component : path) {
        if (first) {  // the root component
            first = false;
            continue;
        }
        const std::string name = component.string();
        if (name.empty()) continue;  // a trailing separator
        if (name == "." || name == ".." || name.find('/') != std::string::npos) return fail("Invalid host root");
        auto next = open_at(fd.get(), name, O_RDONLY | O_DIRECTORY);
        if (!next) return fail(kOpenUnsafe);
        fd = std::move(*next);
    }
    TRY(directory(fd.get(), false));
    return fd;
}

// The private folder; nullopt only without `create` when it does not exist.
Result<std::optional<pfs::Fd>> folder(const std::string& root, bool create) {
    pfs::Fd root_fd = TRY(root_walk(root));
    if (create) {
        auto made = pfs::mkdir_at(root_fd.get(), kFolder, 0700);
        if (!made && made.error() != EEXIST) return fail("Private policy store creation failed");
    }
    auto fd = open_at(root_fd.get(), kFolder, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        if (!create && fd.error() == ENOENT) return std::optional<pfs::Fd>{};
        return fail(kOpenUnsafe);
    }
    TRY(directory(fd->get(), true));
    return std::optional<pfs::Fd>(std::move(*fd));
}

bool same_times(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The guarded read of an open file.
Result<std::string> guarded_read(int fd, std::size_t limit, bool strict) {
    auto first = pfs::stat_fd(fd);
    if (!first) return fail("File metadata unavailable");
    const mode_t forbidden = strict ? 077 : 022;
    if (!S_ISREG(first->st_mode) || first->st_nlink != 1 || static_cast<std::uint64_t>(first->st_size) > limit ||
        first->st_uid != pfs::effective_uid() || (first->st_mode & forbidden) != 0)
        return fail("Policy file type/owner/mode/size unsafe");
    if (strict) TRY(no_acl(fd));
    auto pinned = pfs::stat_fd(fd);
    if (!pinned) return fail("File identity unavailable");

    std::string bytes;
    char buffer[8192];
    while (bytes.size() <= limit) {
        const std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Policy read failed");
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    auto after = pfs::stat_fd(fd);
    if (!after) return fail("Policy metadata changed");
    if (bytes.size() > limit || identity_text(*after) != identity_text(*pinned) || !same_times(*pinned, *after))
        return fail("Policy changed while reading");
    return bytes;
}

}  // namespace

Status check(const Guard& guard) {
    if ((guard.cancel && guard.cancel->load()) || !(base::mono_now() < guard.deadline)) return fail(kCancelledOrExpired);
    return base::ok();
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 100 || name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

Result<std::optional<std::string>> read(const std::string& root, std::string_view name, std::size_t limit) {
    if (!valid_name(name)) return fail("Invalid evidence name");
    return platform::read_record(root, name, limit);
}

Status write_new(const std::string& root, std::string_view name, std::string_view bytes, const Guard& guard) {
    if (!valid_name(name)) return fail("Invalid evidence name");
    if (bytes.size() > kMaxEvidenceBytes) return fail("Evidence too large");
    return platform::write_new(root, name, bytes, guard);
}

namespace platform {

Result<Source> source(const std::string& root) {
    pfs::Fd root_fd = TRY(root_walk(root));
    auto dir = open_at(root_fd.get(), "zuvodoze", O_RDONLY | O_DIRECTORY);
    if (!dir) return fail(kOpenUnsafe);
    TRY(directory(dir->get(), false));
    auto file = open_at(dir->get(), "zuvodoze.json", O_RDONLY);
    if (!file) return fail(kOpenUnsafe);
    auto st = pfs::stat_fd(file->get());
    if (!st) return fail("File identity unavailable");
    Source out;
    out.identity = identity_text(*st);
    out.bytes = TRY(guarded_read(file->get(), 65'536, false));
    return out;
}

Result<std::optional<std::string>> read_record(const std::string& root, std::string_view name, std::size_t limit) {
    if (name.find('\0') != std::string_view::npos) return fail("Invalid policy store path");
    auto dir = TRY(folder(root, false));
    if (!dir) return std::optional<std::string>{};
    auto file = open_at(dir->get(), name, O_RDONLY);
    if (!file) {
        if (file.error() == ENOENT) return std::optional<std::string>{};
        return fail(kOpenUnsafe);
    }
    return std::optional<std::string>(TRY(guarded_read(file->get(), limit, true)));
}

Status write_new(const std::string& root, std::string_view name, std::string_view bytes, const Guard& guard) {
    if (name.find('\0') != std::string_view::npos) return fail("Invalid policy store path");
    TRY(check(guard));
    auto made = TRY(folder(root, true));
    if (!made) return fail(kOpenUnsafe);  // never with `create`; checked rather than assumed
    pfs::Fd dir = std::move(*made);
    auto dir_identity = pfs::stat_fd(dir.get());
    if (!dir_identity) return fail("Directory metadata unavailable");
    auto file = open_at(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return fail(kOpenUnsafe);
    auto st = pfs::stat_fd(file->get());
    if (!st) return fail("New evidence metadata unavailable");
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || (st->st_mode & 077) != 0 || st->st_uid != pfs::effective_uid())
        return fail("New evidence not owner-only");
    TRY(no_acl(file->get()));
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        TRY(check(guard));
        if (!pfs::write_all(file->get(), bytes.substr(offset, kChunk))) return fail("Private evidence write failed");
    }
    if (!pfs::full_sync(file->get())) return fail("Evidence flush failed");
    if (!pfs::full_sync(dir.get())) return fail("Evidence directory sync uncertain");
    TRY(check(guard));
    auto again = TRY(folder(root, false));
    if (!again) return fail("Evidence folder disappeared");
    auto again_identity = pfs::stat_fd(again->get());
    if (!again_identity || identity_text(*again_identity) != identity_text(*dir_identity))
        return fail("Evidence folder replaced; preserve artifacts");
    auto back = TRY(read_record(root, name, bytes.size()));
    if (!back || *back != bytes) return fail("Evidence readback changed");
    return base::ok();
}

}  // namespace platform

}  // namespace native_policy_upgrade_store
