#include "features/workspace_files/api/folder_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.hpp"

namespace native_folder_search {

namespace fs = ::platform::fs;

Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    if (cancel.load()) return base::fail(std::string(kCancelled));
    if (file_text::now() >= deadline) return base::fail(std::string(kDeadline));
    return base::ok();
}

bool valid_query(std::string_view query) {
    if (query.empty() || query.size() > kMaxQueryBytes || !file_text::valid_utf8(query)) return false;
    for (std::size_t i = 0; i < query.size(); ++i) {
        const auto c = static_cast<unsigned char>(query[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F are encoded C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < query.size() && static_cast<unsigned char>(query[i + 1]) <= 0x9F) return false;
    }
    return true;
}

namespace platform {

namespace {

constexpr const char* kNotAbsolute = "Host folder must be absolute";
constexpr const char* kInvalidName = "Invalid folder name";
constexpr const char* kNonNormal = "Non-normal host folder path";
constexpr const char* kNotOwned = "Folder must be owned by current user";
constexpr const char* kApprovalRequired = "Fresh folder search approval required";
constexpr const char* kBadQuery = "Search query must be 1..128 UTF-8 bytes without controls";
constexpr const char* kIdentityChanged = "Folder identity changed";
constexpr const char* kMoved = "Selected folder moved or replaced; select it again";
constexpr const char* kCannotEnumerate = "Cannot enumerate selected folder";
constexpr const char* kEnumerationFailed = "Folder enumeration failed; no partial success";

std::unexpected<std::string> sys(int e) { return std::unexpected(fs::os_error_text(e)); }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool limits_reached(const SearchResult& result) {
    return result.entries_inspected >= kMaxEntries || result.matches.size() >= kMaxMatches;
}

// Depth first over one folder; `depth` 0 is the selected folder.
Status scan(int folder, const std::string& prefix, std::size_t depth, const std::string& query,
            const file_text::CancelFlag& cancel, file_text::Deadline deadline, SearchResult& result) {
    // A descriptor of its own for the stream, which takes it over.
    auto own = TRY(open_at(folder, "."));
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(own.get()));
    if (!stream) return base::fail(kCannotEnumerate);  // `own` closes the descriptor
    own.release();
    const int here = ::dirfd(stream.get());

    for (;;) {
        TRY(check(cancel, deadline));
        if (limits_reached(result)) {
            result.truncated = true;
            return base::ok();
        }
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) return base::fail(kEnumerationFailed);
            return base::ok();
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++result.entries_inspected;
        if (name.front() == '.') continue;  // hidden: counted, never matched or entered
        if (!file_text::valid_utf8(name)) {
            result.truncated = true;
            continue;
        }
        auto st = fs::stat_at(here, name);
        if (!st) {
            result.truncated = true;
            continue;
        }
        const bool is_dir = S_ISDIR(st->st_mode);
        if (!is_dir && !S_ISREG(st->st_mode)) continue;  // links, sockets, devices, pipes

        std::string path = file_text::join(prefix, name);
        if (base::text::lower(name).find(query) != std::string::npos) result.matches.push_back({path, is_dir});
        if (!is_dir) continue;

        if (depth + 1 >= kMaxDepth) {
            result.truncated = true;
            continue;
        }
        auto sub = open_at(here, name);
        if (!sub) {
            result.truncated = true;
            continue;
        }
        auto opened = fs::stat_fd(sub->get());
        if (!opened) return sys(opened.error());
        if (fs::identity_of(*opened) != fs::identity_of(*st)) {
            result.truncated = true;
            continue;
        }
        auto current = fs::stat_fd(here);
        if (!current) return sys(current.error());
        if (st->st_dev != current->st_dev) {  // a mount point: never crossed
            result.truncated = true;
            continue;
        }
        TRY(scan(sub->get(), path, depth + 1, query, cancel, deadline, result));
        if (limits_reached(result)) return base::ok();
    }
}

}  // namespace

Result<Fd> open_at(int dir, std::string_view name) {
    auto fd = fs::open_at(dir, name, O_RDONLY | O_DIRECTORY);
    if (!fd) return sys(fd.error());
    return std::move(*fd);
}

Result<Scope> Scope::prepare_host_selected(std::string_view path) {
    if (path.empty() || path.front() != '/') return base::fail(kNotAbsolute);
    auto current = TRY(open_at(AT_FDCWD, "/"));
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return base::fail(kNonNormal);
        if (fs::has_nul(part)) return base::fail(kInvalidName);
        current = TRY(open_at(current.get(), part));  // the previous one closes here
    }
    auto st = fs::stat_fd(current.get());
    if (!st) return sys(st.error());
    if (st->st_uid != fs::effective_uid()) return base::fail(kNotOwned);
    Scope scope;
    scope.path_ = std::string(path);
    scope.device_ = static_cast<std::uint64_t>(st->st_dev);
    scope.inode_ = static_cast<std::uint64_t>(st->st_ino);
    scope.descriptor_ = std::move(current);
    return scope;
}

Result<SearchResult> Scope::execute(bool approved, std::string_view query, const file_text::CancelFlag& cancel,
                                    file_text::Deadline deadline) && {
    const Fd descriptor = std::move(descriptor_);  // closed on every way out
    if (!approved) return base::fail(kApprovalRequired);
    if (!valid_query(query)) return base::fail(kBadQuery);
    TRY(check(cancel, deadline));
    auto st = fs::stat_fd(descriptor.get());
    if (!st) return sys(st.error());
    if (static_cast<std::uint64_t>(st->st_dev) != device_ || static_cast<std::uint64_t>(st->st_ino) != inode_)
        return base::fail(kIdentityChanged);

    SearchResult result;
    TRY(scan(descriptor.get(), "", 0, base::text::lower(query), cancel, deadline, result));
    TRY(check(cancel, deadline));

    auto again = TRY(prepare_host_selected(path_));
    if (again.device_ != device_ || again.inode_ != inode_) return base::fail(kMoved);
    return result;
}

}  // namespace platform
}  // namespace native_folder_search
