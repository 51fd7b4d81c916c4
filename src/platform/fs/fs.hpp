#pragma once
// Descriptor-relative file-system calls for the file tools.
//
// Every call here works relative to an open folder descriptor and never
// follows a symbolic link in the last component; folder walks are built from
// these one component at a time. Failures are the raw error number so that
// each caller can map them to its own message; `os_error_text` gives the
// standard text ("No such file or directory (os error 2)").

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

template <class T>
using SysResult = std::expected<T, int>;  // error: errno

// A file-system object's device and inode numbers; what every pin, receipt,
// manifest and journal compares objects by.
struct ObjectIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const ObjectIdentity&, const ObjectIdentity&) = default;
};

ObjectIdentity identity_of(const struct stat& st);

// An owned descriptor, closed exactly once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// "<strerror text> (os error N)".
std::string os_error_text(int err);

// True when the bytes hold a NUL byte (such a name cannot reach the system).
bool has_nul(std::string_view name);

// openat with O_CLOEXEC | O_NOFOLLOW added to `flags`. A name with a NUL byte
// fails with EINVAL.
SysResult<Fd> open_at(int dir, std::string_view name, int flags, mode_t mode = 0);

// A descriptor without data access (O_PATH) for metadata-only pins. A symbolic
// link in the last component is refused with ELOOP, a non-folder with ENOTDIR
// when `directory` is set.
SysResult<Fd> open_path(int dir, std::string_view name, bool directory);

SysResult<Fd> dup_cloexec(int fd);
SysResult<struct stat> stat_fd(int fd);
SysResult<struct stat> stat_at(int dir, std::string_view name);  // AT_SYMLINK_NOFOLLOW
SysResult<struct statfs> statfs_fd(int fd);
SysResult<ObjectIdentity> identity(int fd);

SysResult<void> mkdir_at(int dir, std::string_view name, mode_t mode);
SysResult<void> link_at(int from_dir, std::string_view from, int to_dir, std::string_view to);
SysResult<void> unlink_at(int dir, std::string_view name, bool directory);

// Exchanges the objects behind two names in one atomic step (both on one
// volume). A file system that cannot exchange fails (EINVAL) and changes nothing.
SysResult<void> exchange_names(int from_dir, std::string_view from, int to_dir, std::string_view to);
// Moves an entry, failing (EEXIST) rather than ever replacing the target.
SysResult<void> rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Flushes the file's or folder's data and entry to stable storage, retried
// while interrupted.
SysResult<void> full_sync(int fd);

// Writes all bytes at the current position, retried while interrupted.
SysResult<void> write_all(int fd, std::string_view bytes);

// The file-flags word, reduced to the flags that change what may be done to
// the object or that a copy would lose (immutable, append-only, compression,
// no-copy-on-write, ...). Bookkeeping flags such as extents or hashed
// directory indexes are left out. A file system without the flags word
// answers 0.
SysResult<unsigned> file_flags(int fd);

// Extended-attribute names as the system lists them (NUL-separated), read
// into at most `capacity` bytes; a longer list fails with ERANGE.
SysResult<std::string> xattr_names(int fd, std::size_t capacity);
// Size of the name list.
SysResult<std::size_t> xattr_names_size(int fd);
// One attribute's value, at most `capacity` bytes (ERANGE beyond).
SysResult<std::string> xattr_value(int fd, const std::string& name, std::size_t capacity);
SysResult<std::size_t> xattr_value_size(int fd, const std::string& name);
// Splits a NUL-separated name list, skipping empty pieces.
std::vector<std::string> split_names(std::string_view list);

// Extended access-control entries: the entries of the access ACL beyond the
// three base entries (owner, group, other), plus for a folder every entry of
// its default ACL. 0 means no extended ACL; a file system without ACL support
// has none. Errors are the lookup's errno (an invalid ACL is EINVAL).
SysResult<std::size_t> extended_acl_entries(int fd);

// Local, non-network, non-FUSE disk file systems whose metadata the file
// tools can judge.
bool is_local_judgeable_fs(const struct statfs& fs);

SysResult<std::string> canonical_path(const std::string& path);

// The effective user id.
unsigned effective_uid();

}  // namespace platform::fs
