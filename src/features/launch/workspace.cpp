#include "features/launch/api/workspace.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace native_agent {

namespace {
std::string system_text(int err) { return std::strerror(err); }
}  // namespace

Result<std::filesystem::path> workspace(const types::StoragePaths& paths) {
    const std::filesystem::path folder = paths.root / kWorkspaceFolder;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) {
        // Two first starts may race here: a folder that appeared since the
        // look-up is the folder to check, never a reason to refuse.
        if (::mkdir(folder.c_str(), 0700) != 0) {
            const int err = errno;
            // A dangling link in its place still cannot be created through.
            if (err != EEXIST || ::stat(folder.c_str(), &st) != 0)
                return base::fail(std::string(kCannotCreateWorkspace) + system_text(err));
        }
    }
    if (::lstat(folder.c_str(), &st) != 0) return base::fail(system_text(errno));
    if (!S_ISDIR(st.st_mode)) return base::fail(std::string(kWorkspaceNotDirectory));
    if ((st.st_mode & 0077) != 0) return base::fail(std::string(kWorkspaceNotPrivate));
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) return base::fail(system_text(errno));
    return std::filesystem::path(resolved);
}

}  // namespace native_agent
