#include "features/workspace_files/api/read_bytes.hpp"

#include "features/workspace_files/api/file_text.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace native_read_bytes {

namespace fs = ::platform::fs;
using Kind = ReadBytesError::Kind;

namespace {

std::unexpected<ReadBytesError> err(Kind k) { return std::unexpected(ReadBytesError{k, {}}); }
std::unexpected<ReadBytesError> io(int e) { return std::unexpected(ReadBytesError{Kind::Io, fs::os_error_text(e)}); }

// Splits a path into plain components: separators may repeat and trail; "."
// vanishes except as the very first component of a relative path. Returns
// false for that leading "." and for "..". A name that merely begins with a
// dot (.env, .gitignore) is an ordinary file.
bool split_plain(std::string_view path, bool relative, std::vector<std::string>& out) {
    std::size_t i = 0;
    bool first = true;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view piece = path.substr(i, j - i);
        if (!piece.empty()) {
            if (piece == ".") {
                if (first && relative && i == 0) return false;
            } else if (piece == "..") {
                return false;
            } else {
                out.emplace_back(piece);
            }
            first = false;
        }
        i = j + 1;
    }
    return true;
}

std::vector<std::string> root_components(std::string_view root) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= root.size()) {
        std::size_t j = root.find('/', i);
        if (j == std::string_view::npos) j = root.size();
        if (j > i) out.emplace_back(root.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

std::string ReadBytesError::to_string() const {
    switch (kind) {
        case Kind::InvalidRequest: return "InvalidRequest";
        case Kind::WrongRequest: return "WrongRequest";
        case Kind::DuplicateCall: return "DuplicateCall";
        case Kind::Expired: return "Expired";
        case Kind::Cancelled: return "Cancelled";
        case Kind::ScopeDenied: return "ScopeDenied";
        case Kind::UnsupportedPlatform: return "UnsupportedPlatform";
        case Kind::TooLarge: return "TooLarge";
        case Kind::LimitExceeded: return "LimitExceeded";
        case Kind::NotRegular: return "NotRegular";
        case Kind::Io: return "Io(" + base::text::debug_quote(io) + ")";
    }
    return "Io";
}

ReadResult<ReadBytesSession> ReadBytesSession::begin(std::string_view purpose, const std::string& folder,
                                                     Clock::time_point deadline) {
    if (purpose.empty() || purpose.size() > kMaxLabel || !(file_text::now() < deadline)) return err(Kind::InvalidRequest);
    auto canon = fs::canonical_path(folder);
    if (!canon) return io(canon.error());
    auto fd = fs::open_at(AT_FDCWD, *canon, O_RDONLY | O_DIRECTORY);
    if (!fd) return io(fd.error());
    auto st = fs::stat_fd(fd->get());
    if (!st) return io(st.error());
    if (!S_ISDIR(st->st_mode)) return err(Kind::ScopeDenied);
    ReadBytesSession s;
    s.purpose_ = std::string(purpose);
    s.root_path_ = *canon;
    s.deadline_ = deadline;
    s.root_ = std::move(*fd);
    return s;
}

namespace platform {

ReadResult<fs::Fd> open_relative(int folder, const std::vector<std::string>& components) {
    auto cur = fs::dup_cloexec(folder);
    if (!cur) return io(cur.error());
    fs::Fd current = std::move(*cur);
    for (std::size_t i = 0; i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        if (fs::has_nul(components[i])) return err(Kind::ScopeDenied);
        auto next = fs::open_at(current.get(), components[i], O_RDONLY | O_NONBLOCK | (last ? 0 : O_DIRECTORY));
        if (!next) return err(Kind::ScopeDenied);
        current = std::move(*next);
    }
    return current;
}

}  // namespace platform

ReadResult<std::string> ReadBytesSession::read(std::string_view purpose, std::string_view request_id,
                                               std::string_view path, const std::atomic<bool>& cancel) {
    if (purpose != purpose_) return err(Kind::WrongRequest);
    if (request_id.empty() || request_id.size() > kMaxLabel || request_ids_.size() >= kMaxRequestIds)
        return err(Kind::InvalidRequest);
    if (!request_ids_.emplace(request_id).second) return err(Kind::DuplicateCall);
    if (cancel.load()) return err(Kind::Cancelled);
    if (!(file_text::now() < deadline_)) return err(Kind::Expired);

    if (!path.empty() && path.front() == '/') {
        auto root = root_components(root_path_);
        auto given = root_components(path);
        // "." components of an absolute path vanish before the comparison.
        std::vector<std::string> cleaned;
        for (auto& c : given)
            if (c != ".") cleaned.push_back(c);
        if (cleaned.size() < root.size()) return err(Kind::ScopeDenied);
        for (std::size_t i = 0; i < root.size(); ++i)
            if (cleaned[i] != root[i]) return err(Kind::ScopeDenied);
        std::string remainder;
        for (std::size_t i = root.size(); i < cleaned.size(); ++i) remainder += cleaned[i] + "/";
        std::vector<std::string> comps;
        if (!split_plain(remainder, false, comps) || comps.empty()) return err(Kind::ScopeDenied);
        return read_components_(comps, cancel);
    }
    std::vector<std::string> comps;
    if (!split_plain(path, true, comps) || comps.empty()) return err(Kind::ScopeDenied);
    return read_components_(comps, cancel);
}

ReadResult<std::string> ReadBytesSession::read_components_(const std::vector<std::string>& comps,
                                                           const std::atomic<bool>& cancel) {
    auto fd = platform::open_relative(root_.get(), comps);
    if (!fd) return std::unexpected(fd.error());
    auto st = fs::stat_fd(fd->get());
    if (!st) return io(st.error());
    if (!S_ISREG(st->st_mode)) return err(Kind::NotRegular);
    if (static_cast<std::uint64_t>(st->st_size) > kMaxFileBytes) return err(Kind::TooLarge);
    if (cancel.load()) return err(Kind::Cancelled);
    std::string out;
    char buf[kChunk];
    for (;;) {
        if (!(file_text::now() < deadline_)) return err(Kind::Expired);
        std::size_t want = std::min(kChunk, kMaxFileBytes + 1 - out.size());
        ssize_t n = ::read(fd->get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io(errno);
        }
        if (n == 0) {
            if (cancel.load()) return err(Kind::Cancelled);
            if (!(file_text::now() < deadline_)) return err(Kind::Expired);
            return out;
        }
        if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return err(Kind::LimitExceeded);
        out.append(buf, static_cast<std::size_t>(n));
        if (cancel.load()) return err(Kind::Cancelled);
    }
}

}  // namespace native_read_bytes
