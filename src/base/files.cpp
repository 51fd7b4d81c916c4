#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/rand.h>

namespace base {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports the close error (a write error can surface here).
    int close_checked() {
        int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
        return 0;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

std::string random_suffix() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Uniqueness only matters against our own other writers.
        auto v = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
        std::memcpy(bytes, &v, sizeof bytes);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string parent_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Opens the folder holding `path` so that the file itself is then reached
// by name, relative to it.
int open_parent(const std::filesystem::path& path) {
    return ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Reads into `out`; returns 0 or an errno value.
int read_whole(const std::filesystem::path& path, std::size_t max_bytes, bool follow_links, std::string& out) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (!follow_links) flags |= O_NOFOLLOW;
    Fd fd(::open(path.c_str(), flags));
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return EFBIG;
    out.clear();
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return EFBIG;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::string os_error_text(int errnum) {
    char buf[256];
    const char* text = ::strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
    std::string name = path.filename().string();
    Fd dir(open_parent(path));
    if (!dir.valid()) return fail(last_os_error());

    std::string temp = options.temp_name.empty() ? "." + name + "." + random_suffix() + ".tmp" : options.temp_name;
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    if (options.temp_name.empty()) flags |= O_EXCL;
    Fd file(::openat(dir.get(), temp.c_str(), flags, options.mode));
    if (!file.valid()) return fail(last_os_error());

    auto abandon = [&](int err) -> Status {
        file.reset();
        if (!options.keep_temp_on_failure) ::unlinkat(dir.get(), temp.c_str(), 0);
        return fail(os_error_text(err));
    };
    if (options.exact_mode && ::fchmod(file.get(), options.mode) != 0) return abandon(errno);
    if (int err = write_all(file.get(), bytes)) return abandon(err);
    if (::fsync(file.get()) != 0) return abandon(errno);
    if (int err = file.close_checked()) return abandon(err);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return abandon(errno);
    // The rename itself reaches the disk only with the folder.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return fail(last_os_error());
    return ok();
}

Status write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
    AtomicWriteOptions options;
    options.mode = 0600;
    options.exact_mode = true;
    return write_atomic(path, bytes, options);
}

Status create_private_dir(const std::filesystem::path& path, bool tighten_existing) {
    if (path.empty()) return fail(os_error_text(ENOENT));
    if (::mkdir(path.c_str(), 0700) == 0) {
        // mkdir honours the umask; the folder must end up exactly 0700.
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) ::fchmod(fd.get(), 0700);
        return ok();
    }
    int err = errno;
    if (err == ENOENT) {
        auto parent = path.parent_path();
        if (parent.empty() || parent == path) return fail(os_error_text(err));
        if (path.filename().empty()) return create_private_dir(parent, tighten_existing);
        TRY(create_private_dir(parent, false));
        return create_private_dir(path, tighten_existing);
    }
    if (err != EEXIST) return fail(os_error_text(err));

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
    if (S_ISLNK(st.st_mode)) return fail(os_error_text(ELOOP));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    if (tighten_existing && (st.st_mode & 07777) != 0700) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return fail(last_os_error());
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) return fail(last_os_error());
        if (opened.st_uid == ::geteuid() && ::fchmod(fd.get(), 0700) != 0) return fail(last_os_error());
    }
    return ok();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes, bool follow_links) {
    std::string out;
    if (int err = read_whole(path, max_bytes, follow_links, out)) return fail(os_error_text(err));
    return out;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, std::size_t max_bytes,
                                                       bool follow_links) {
    std::string out;
    int err = read_whole(path, max_bytes, follow_links, out);
    if (err == ENOENT) return std::optional<std::string>{};
    if (err) return fail(os_error_text(err));
    return std::optional<std::string>(std::move(out));
}

}  // namespace base
