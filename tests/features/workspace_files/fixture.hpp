#pragma once
// Temporary folders with real fixtures for the file-tool tests.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/clock.hpp"

namespace fixture {

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class TempDir {
public:
    // `base` must exist; tests that judge every folder from "/" down choose a
    // base without shared writable ancestors (see the identity pin tests), not /tmp.
    explicit TempDir(const std::string& base = "/tmp") {
        std::string tmpl = base + "/tavlinor-files-XXXXXX";
        char* p = ::mkdtemp(tmpl.data());
        if (!p) std::abort();
        path_ = p;
        ::chmod(path_.c_str(), 0700);
    }
    ~TempDir() {
        // Undo anything a test left that blocks removal.
        sh("chattr -R -i -a '" + path_ + "' >/dev/null 2>&1");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void mkdirs(const std::string& path, mode_t mode = 0700) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline ino_t inode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// True when the file system under `dir` stores ACLs (setfacl works there).
inline bool acl_supported(const std::string& dir) {
    std::string probe = dir + "/.acl-probe";
    write_file(probe, "");
    bool ok = sh("setfacl -m u:nobody:r '" + probe + "' >/dev/null 2>&1") == 0;
    ::unlink(probe.c_str());
    return ok;
}

inline bool xattr_supported(const std::string& dir) {
    std::string probe = dir + "/.xattr-probe";
    write_file(probe, "");
    bool ok = sh("setfattr -n user.probe -v 1 '" + probe + "' >/dev/null 2>&1") == 0;
    ::unlink(probe.c_str());
    return ok;
}

inline std::chrono::steady_clock::time_point in(std::chrono::milliseconds ms) {
    return base::mono_now() + ms;
}
inline std::chrono::steady_clock::time_point soon() { return in(std::chrono::seconds(10)); }

}  // namespace fixture
