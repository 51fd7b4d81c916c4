#pragma once
// A bounded name search in one opened folder: at most 1,000 entries read, 40
// matches, four folder levels and the caller's deadline. It reports names and
// relative paths only, skips hidden names and symbolic links, never leaves the
// folder's file system, and reads the very folder it opened; if the folder's
// path no longer leads to that folder at the end, the result is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "features/workspace_files/api/file_text.hpp"
#include "platform/fs/fs.hpp"

namespace native_folder_search {

inline constexpr std::size_t kMaxEntries = 1000;
inline constexpr std::size_t kMaxMatches = 40;
inline constexpr std::size_t kMaxDepth = 4;  // the folder itself and three levels below it
inline constexpr std::size_t kMaxQueryBytes = 128;

inline constexpr std::string_view kCancelled = "Folder search cancelled";
inline constexpr std::string_view kDeadline = "Folder search deadline exceeded";

struct Match {
    std::string path;  // relative to the searched folder, "/"-joined
    bool directory = false;
};

struct SearchResult {
    std::vector<Match> matches;
    std::size_t entries_inspected = 0;
    bool truncated = false;
};

// Cancelled before expired; an instant equal to the deadline counts as expired.
Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline);

// 1 to 128 bytes of valid UTF-8 without a control character (below U+0020,
// or U+007F to U+009F).
bool valid_query(std::string_view query);

namespace platform {

using ::platform::fs::Fd;

// openat with O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC.
Result<Fd> open_at(int dir, std::string_view name);

class Scope {
public:
    // Opens an absolute folder path one component at a time, never following
    // a symbolic link; the folder must belong to the effective user.
    static Result<Scope> prepare_host_selected(std::string_view path);

    // Consumes the scope; its descriptor is closed whatever the outcome.
    Result<SearchResult> execute(bool approved, std::string_view query, const file_text::CancelFlag& cancel,
                                 file_text::Deadline deadline) &&;

    const std::string& path() const { return path_; }
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }

    Scope(Scope&&) = default;
    Scope& operator=(Scope&&) = default;

private:
    Scope() = default;
    std::string path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    Fd descriptor_;
};

}  // namespace platform
}  // namespace native_folder_search
