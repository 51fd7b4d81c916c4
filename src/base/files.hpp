#pragma once
// Files the application owns: atomic replacement, private folders, secret
// files, bounded reads. Nothing here follows a symbolic link in the last
// component of a path; errors carry the operating system's text in one form,
// "<description> (os error N)".

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// os_error_text(errno).
std::string last_os_error();

struct AtomicWriteOptions {
    // Mode of a newly created file, before the umask. exact_mode applies it
    // as given, whatever the umask.
    mode_t mode = 0666;
    bool exact_mode = false;
    // Name of the temporary sibling; empty picks a unique hidden name
    // (".<name>.<random>.tmp"). A fixed name ("store.json.tmp") is truncated
    // and reused.
    std::string temp_name;
    // A temporary file left by a failed write is removed unless this is set.
    bool keep_temp_on_failure = false;
};

// Replaces `path` with `bytes`: writes a temporary sibling in full, syncs it
// to the device, renames it over `path`, then syncs the folder. On any failure
// the previous file is intact and the error is os_error_text alone.
// A symbolic link at `path` is replaced, never followed.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                    const AtomicWriteOptions& options = {});

// write_atomic with mode exactly 0600.
Status write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` and any missing parents with mode 0700. A folder that
// already exists keeps its mode unless `tighten_existing` is set, in which
// case a folder we own is changed to 0700. A symbolic link where the folder
// should be is refused (os error 40, "Too many levels of symbolic links"), as
// is a file (os error 20, "Not a directory").
Status create_private_dir(const std::filesystem::path& path, bool tighten_existing = false);

inline constexpr std::size_t kDefaultReadLimit = 64u << 20;

// Reads a whole regular file of at most `max_bytes` (larger: os error 27,
// "File too large"). A symbolic link is refused when follow_links is false.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = kDefaultReadLimit,
                              bool follow_links = true);

// Like read_file, but a missing file (ENOENT) is nullopt rather than an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes = kDefaultReadLimit,
                                                       bool follow_links = true);

}  // namespace base
