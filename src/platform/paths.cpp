#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

// An environment value counts only when it is an absolute path; the XDG rules
// say relative values are to be ignored.
const char* absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return nullptr;
    return value;
}

Result<std::filesystem::path> home_dir() {
    if (const char* home = absolute_env("HOME")) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return base::fail("could not determine the home directory");
}

}  // namespace

Result<std::filesystem::path> user_data_dir() {
    if (const char* data_home = absolute_env("XDG_DATA_HOME")) {
        return std::filesystem::path(data_home);
    }
    auto home = TRY(home_dir());
    return home / ".local" / "share";
}

Result<std::filesystem::path> app_data_dir() {
    auto data = TRY(user_data_dir());
    return data / std::string(bundle_identifier);
}

}  // namespace platform
