// The coding project folder: the check and the stored choice.

#include "features/local_runtime/api/code_project.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace native_code_project {

namespace {

constexpr std::array<std::string_view, 11> kBroad = {"/System", "/Library", "/Applications", "/usr",
                                                     "/bin",    "/sbin",    "/etc",          "/private",
                                                     "/var",    "/opt",     "/Volumes"};

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    std::error_code ec;
    auto out = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

std::optional<std::filesystem::path> home() {
    const char* value = std::getenv("HOME");
    if (!value) value = std::getenv("USERPROFILE");
    if (!value) return std::nullopt;
    return resolved(value);
}

// Component-wise: `inner` is `outer` or lies below it.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

bool too_broad(const std::filesystem::path& path) {
    if (path == path.root_path()) return true;
    if (auto h = home(); h && path == *h) return true;
    for (auto name : kBroad)
        if (path == std::filesystem::path(name)) return true;
    return std::distance(path.begin(), path.end()) < 3;
}

}  // namespace

Result<std::filesystem::path> check(const std::filesystem::path& candidate, const std::filesystem::path& vault) {
    auto path = resolved(candidate);
    if (!path) return base::fail(std::string(kMissing));
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return base::fail(std::string(kUnreadable));
    if (!S_ISDIR(st.st_mode)) return base::fail(std::string(kNotFolder));
    if (st.st_uid != ::geteuid()) return base::fail(std::string(kNotOwned));
    if (st.st_mode & 022) return base::fail(std::string(kSharedWrite));
    if (too_broad(*path)) return base::fail(std::string(kTooBroad));
    if (auto data = resolved(vault); data && (within(*path, *data) || within(*data, *path)))
        return base::fail(std::string(kOwnData));
    return *path;
}

std::optional<std::filesystem::path> current(const std::filesystem::path& vault) {
    auto bytes = base::read_file_if_exists(vault / kStoreFile);
    if (!bytes || !*bytes) return std::nullopt;
    auto stored = nlohmann::json::parse(**bytes, nullptr, false);
    if (!stored.is_object() || !stored.contains("path") || !stored["path"].is_string()) return std::nullopt;
    auto folder = check(stored["path"].get<std::string>(), vault);
    if (!folder) return std::nullopt;
    return *folder;
}

}  // namespace native_code_project
