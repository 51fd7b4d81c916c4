#include "platform/fs/fs.hpp"

#include "base/files.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform::fs {

namespace {

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Calls through a descriptor that was opened without data access (O_PATH)
// fail with EBADF; the per-descriptor /proc link reaches the same object
// without a path lookup of the original name.
bool is_path_only(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_PATH) != 0;
}

template <class F>
auto retry_eintr(F f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Flags that change what may be done with an object or that a content copy
// would lose. Bookkeeping flags a file system sets by itself (extents,
// hashed indexes, inline data, huge files, project inheritance) are not
// judged: every ordinary ext4 file carries some of them.
constexpr unsigned kSignificantFlags =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL | FS_APPEND_FL |
    FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL |
    FS_TOPDIR_FL | FS_NOCOW_FL | 0x800u /* encrypt */ | 0x100000u /* verity */ |
    0x2000000u /* dax */ | 0x40000000u /* casefold */;

}  // namespace

ObjectIdentity identity_of(const struct stat& st) {
    return ObjectIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string os_error_text(int err) { return base::os_error_text(err); }

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

SysResult<Fd> open_at(int dir, std::string_view name, int flags, mode_t mode) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    std::string n(name);
    int fd = retry_eintr([&] { return ::openat(dir, n.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode); });
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

SysResult<Fd> open_path(int dir, std::string_view name, bool directory) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    std::string n(name);
    int flags = O_PATH | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0);
    int fd = ::openat(dir, n.c_str(), flags);
    if (fd < 0) return std::unexpected(errno);
    Fd out(fd);
    // O_PATH with O_NOFOLLOW opens a symbolic link itself instead of failing.
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    return out;
}

SysResult<Fd> dup_cloexec(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return std::unexpected(errno);
    return Fd(d);
}

SysResult<struct stat> stat_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return st;
}

SysResult<struct stat> stat_at(int dir, std::string_view name) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    std::string n(name);
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return st;
}

SysResult<struct statfs> statfs_fd(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return std::unexpected(errno);
    return fs;
}

SysResult<ObjectIdentity> identity(int fd) {
    auto st = stat_fd(fd);
    if (!st) return std::unexpected(st.error());
    return identity_of(*st);
}

SysResult<void> mkdir_at(int dir, std::string_view name, mode_t mode) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    std::string n(name);
    if (::mkdirat(dir, n.c_str(), mode) != 0) return std::unexpected(errno);
    return {};
}

SysResult<void> link_at(int from_dir, std::string_view from, int to_dir, std::string_view to) {
    if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
    std::string f(from), t(to);
    if (::linkat(from_dir, f.c_str(), to_dir, t.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
}

SysResult<void> unlink_at(int dir, std::string_view name, bool directory) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    std::string n(name);
    if (::unlinkat(dir, n.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return std::unexpected(errno);
    return {};
}

namespace {
SysResult<void> rename2(int from_dir, std::string_view from, int to_dir, std::string_view to, unsigned flags) {
    if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
    std::string f(from), t(to);
    if (::renameat2(from_dir, f.c_str(), to_dir, t.c_str(), flags) != 0) return std::unexpected(errno);
    return {};
}
}  // namespace

SysResult<void> exchange_names(int from_dir, std::string_view from, int to_dir, std::string_view to) {
    return rename2(from_dir, from, to_dir, to, RENAME_EXCHANGE);
}

SysResult<void> rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to) {
    return rename2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

SysResult<void> full_sync(int fd) {
    if (retry_eintr([&] { return ::fsync(fd); }) != 0) return std::unexpected(errno);
    return {};
}

SysResult<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return std::unexpected(EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

SysResult<unsigned> file_flags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        int e = errno;
        if (e == ENOTTY || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) return 0u;
        return std::unexpected(e);
    }
    return static_cast<unsigned>(flags) & kSignificantFlags;
}

SysResult<std::size_t> xattr_names_size(int fd) {
    ssize_t n = is_path_only(fd) ? ::listxattr(proc_path(fd).c_str(), nullptr, 0)
                                 : ::flistxattr(fd, nullptr, 0);
    if (n < 0) {
        if (errno == ENOTSUP) return 0;
        return std::unexpected(errno);
    }
    return static_cast<std::size_t>(n);
}

SysResult<std::string> xattr_names(int fd, std::size_t capacity) {
    std::string buf(capacity, '\0');
    ssize_t n = is_path_only(fd) ? ::listxattr(proc_path(fd).c_str(), buf.data(), capacity)
                                 : ::flistxattr(fd, buf.data(), capacity);
    if (n < 0) {
        if (errno == ENOTSUP) return std::string();
        return std::unexpected(errno);
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

SysResult<std::size_t> xattr_value_size(int fd, const std::string& name) {
    ssize_t n = is_path_only(fd) ? ::getxattr(proc_path(fd).c_str(), name.c_str(), nullptr, 0)
                                 : ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
}

SysResult<std::string> xattr_value(int fd, const std::string& name, std::size_t capacity) {
    std::string buf(capacity, '\0');
    ssize_t n = is_path_only(fd) ? ::getxattr(proc_path(fd).c_str(), name.c_str(), buf.data(), capacity)
                                 : ::fgetxattr(fd, name.c_str(), buf.data(), capacity);
    if (n < 0) return std::unexpected(errno);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('\0', start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) out.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

namespace {

// Counts entries of one ACL; -1 with errno on failure.
SysResult<std::size_t> count_entries(acl_t acl) {
    if (::acl_valid(acl) != 0) return std::unexpected(EINVAL);
    std::size_t count = 0;
    acl_entry_t entry;
    int which = ACL_FIRST_ENTRY;
    for (;;) {
        errno = 0;
        int r = ::acl_get_entry(acl, which, &entry);
        if (r == 0) break;  // end of list
        if (r < 0) return std::unexpected(errno ? errno : EIO);
        ++count;
        which = ACL_NEXT_ENTRY;
    }
    return count;
}

bool no_acl_support(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENODATA || e == ENOSYS; }

}  // namespace

SysResult<std::size_t> extended_acl_entries(int fd) {
    auto st = stat_fd(fd);
    if (!st) return std::unexpected(st.error());
    std::string path = proc_path(fd);
    bool path_only = is_path_only(fd);

    acl_t access = path_only ? ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS) : ::acl_get_fd(fd);
    std::size_t extended = 0;
    if (access == nullptr) {
        if (!no_acl_support(errno)) return std::unexpected(errno);
    } else {
        auto n = count_entries(access);
        ::acl_free(access);
        if (!n) return std::unexpected(n.error());
        if (*n > 3) extended += *n - 3;
    }
    if (S_ISDIR(st->st_mode)) {
        acl_t def = ::acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
        if (def == nullptr) {
            if (!no_acl_support(errno)) return std::unexpected(errno);
        } else {
            // An empty default ACL is valid only as "none"; acl_valid refuses
            // it, so count its entries without validating.
            std::size_t count = 0;
            acl_entry_t entry;
            int which = ACL_FIRST_ENTRY;
            for (;;) {
                errno = 0;
                int r = ::acl_get_entry(def, which, &entry);
                if (r == 0) break;
                if (r < 0) {
                    int e = errno ? errno : EIO;
                    ::acl_free(def);
                    return std::unexpected(e);
                }
                ++count;
                which = ACL_NEXT_ENTRY;
            }
            ::acl_free(def);
            extended += count;
        }
    }
    return extended;
}

bool is_local_judgeable_fs(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case 0x2fc12fc1UL:  // zfs
        case 0xca451a4eUL:  // bcachefs
            return true;
        default:
            return false;
    }
}

SysResult<std::string> canonical_path(const std::string& path) {
    if (has_nul(path)) return std::unexpected(EINVAL);
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::unexpected(errno);
    std::string out(r);
    std::free(r);
    return out;
}

unsigned effective_uid() { return static_cast<unsigned>(::geteuid()); }

}  // namespace platform::fs
