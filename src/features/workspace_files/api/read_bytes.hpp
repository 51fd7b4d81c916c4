#pragma once
// The one bounded reader through which features read their own small files:
// a purpose-labelled, deadline-bounded session on one canonical folder; each
// read names a path below it and a request id used once, never follows a
// symbolic link below the folder, and returns a regular file of at most
// 716,800 bytes. It checks no owner, permission, ACL or attribute.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/fs/fs.hpp"

namespace native_read_bytes {

inline constexpr std::size_t kMaxFileBytes = 716'800;
inline constexpr std::size_t kChunk = 8'192;
inline constexpr std::size_t kMaxRequestIds = 1'024;
inline constexpr std::size_t kMaxLabel = 128;

struct ReadBytesError {
    enum class Kind {
        InvalidRequest,
        WrongRequest,
        DuplicateCall,
        Expired,
        Cancelled,
        ScopeDenied,
        UnsupportedPlatform,
        TooLarge,
        LimitExceeded,
        NotRegular,
        Io,
    };
    Kind kind;
    std::string io;  // Io only: the system's description

    // Bare variant name; Io as Io("escaped text").
    std::string to_string() const;
    friend bool operator==(const ReadBytesError&, const ReadBytesError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadBytesError>;

class ReadBytesSession {
public:
    using Clock = std::chrono::steady_clock;

    static ReadResult<ReadBytesSession> begin(std::string_view purpose, const std::string& folder,
                                              Clock::time_point deadline);

    ReadResult<std::string> read(std::string_view purpose, std::string_view request_id, std::string_view path,
                                 const std::atomic<bool>& cancel);

    const std::string& root() const { return root_path_; }

    ReadBytesSession(ReadBytesSession&&) = default;
    ReadBytesSession& operator=(ReadBytesSession&&) = default;

private:
    ReadBytesSession() = default;
    ReadResult<std::string> read_components_(const std::vector<std::string>& components,
                                             const std::atomic<bool>& cancel);
    std::string purpose_;
    std::string root_path_;
    Clock::time_point deadline_;
    std::unordered_set<std::string> request_ids_;
    platform::fs::Fd root_;
};

namespace platform {
// Opens the file below `folder` one component at a time, never following a
// link; any failing step is ScopeDenied (duplicating the folder is Io).
ReadResult<::platform::fs::Fd> open_relative(int folder, const std::vector<std::string>& components);
}  // namespace platform

}  // namespace native_read_bytes
