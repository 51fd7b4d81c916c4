#pragma once
// Whether a model or runtime file on disk is exactly the pinned file: its
// byte size and SHA-256 must both match what the caller's pin says. Files are
// read in 1 MiB blocks, never whole. A file verified through verify_cached is
// remembered by its identity facts (canonical path, modification time, size
// and the expected pin) for the life of the process, so later checks of an
// unchanged file are a metadata comparison. quarantine() sets a corrupt file
// aside in a new folder beside it; nothing here deletes anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace model_integrity {

inline constexpr const char* kNotRegular = "Model asset is not a regular file.";
inline constexpr const char* kBadDigest = "Expected model SHA256 must contain 64 hexadecimal characters.";
inline constexpr const char* kGrew = "Model asset changed size during verification.";
inline constexpr const char* kChangedDuringPass = "Model asset changed during verification; retry after the writer finishes.";
inline constexpr const char* kChangedWhileVerifying = "Model asset changed while verifying; retry verification.";
inline constexpr const char* kShaMismatch = "Model asset SHA256 mismatch; refusing to activate it.";
inline constexpr const char* kCacheLockFailed = "Model integrity cache lock failed.";
inline constexpr const char* kHashingLockFailed = "Model integrity lock failed.";
inline constexpr const char* kQuarantineRefused =
    "Only regular model files may be quarantined; symlinks and directories are refused.";
inline constexpr const char* kNoFilename = "Model asset has no filename.";
inline constexpr const char* kQuarantineExhausted =
    "Could not reserve a unique model quarantine directory after 1000 attempts.";
// The beginnings of the two verdicts that prove a file is not the pinned one.
inline constexpr std::string_view kSizeMismatchPrefix = "Model asset size mismatch:";
inline constexpr std::string_view kShaMismatchPrefix = "Model asset SHA256 mismatch;";

// The identity facts of one file checked against one pin.
struct CacheKey {
    std::filesystem::path canonical_path;
    std::string expected_digest;  // lower case
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanos = 0;
    std::uint64_t actual_size = 0;
    std::uint64_t expected_size = 0;

    bool operator==(const CacheKey&) const = default;
};

// The key of `path` (links resolved); fails when the file cannot be reached,
// is not a regular file, or `expected_sha256` is not 64 hex digits.
Result<CacheKey> key(const std::filesystem::path& path, std::uint64_t expected_size, std::string_view expected_sha256);

// One blocking pass: size, then the SHA-256 of the contents, with the key
// taken again at the end so a file changed meanwhile is refused.
Status verify_with_progress(const std::filesystem::path& path, std::uint64_t expected_size,
                            std::string_view expected_sha256);

// The pass, skipped for a file whose key passed before in this process. At
// most one pass of this kind runs at a time.
Status verify_cached(const std::filesystem::path& path, std::uint64_t expected_size, std::string_view expected_sha256);

// Called with (bytes hashed so far, expected size): once with 0 before the
// file is opened and after every block. A message stops the pass with it.
using ProgressCheck = std::function<Status(std::uint64_t, std::uint64_t)>;

// The pass with a progress-and-cancel check; the thread yields after every
// block. Neither reads nor fills the verified set.
Status verify_async_with(const std::filesystem::path& path, std::uint64_t expected_size,
                         std::string_view expected_sha256, const ProgressCheck& progress);

// Moves the regular file `path` into a new folder beside it named
// "<file>.corrupt-<nanoseconds>-<pid>-<sequence>"; the file's new path.
Result<std::filesystem::path> quarantine(const std::filesystem::path& path);

}  // namespace model_integrity
