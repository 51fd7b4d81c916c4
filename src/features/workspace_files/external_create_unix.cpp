// The descriptor-relative half of the create tool: every folder is opened one
// component at a time without following a link, and every identity taken at
// preparation is compared again before and after each step of the creation.

#include "features/workspace_files/api/external_create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace native_external_create {

namespace fs = ::platform::fs;

namespace {

std::unexpected<std::string> sys(int err) { return std::unexpected(fs::os_error_text(err)); }

constexpr std::string_view kMovedOrReplaced = "Created file was moved, linked or replaced";

std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

}  // namespace

namespace platform {

Result<Fd> dir(int folder, std::string_view name) {
    if (fs::has_nul(name)) return base::fail("Invalid path");
    auto fd = fs::open_at(folder, name, O_RDONLY | O_DIRECTORY);  // O_NOFOLLOW | O_CLOEXEC added
    if (!fd) return sys(fd.error());
    return std::move(*fd);
}

Status owned(int fd) {
    auto st = fs::stat_fd(fd);
    if (!st) return sys(st.error());
    if (st->st_uid != fs::effective_uid() || (st->st_mode & 022) != 0)
        return base::fail("Selected directory must be current-user owned and not group/world writable");
    return base::ok();
}

Result<ObjectIdentity> identity(int fd) {
    auto id = fs::identity(fd);
    if (!id) return sys(id.error());
    return *id;
}

Result<Fd> host(const std::string& host_path) {
    if (host_path.empty() || host_path.front() != '/') return base::fail("Host folder must be absolute");
    Fd current = TRY(dir(AT_FDCWD, "/"));
    for (const auto& part : split(host_path)) {
        if (part.empty()) continue;  // the root marker and repeated separators
        if (part == "." || part == "..") return base::fail("Invalid host folder");
        current = TRY(dir(current.get(), part));  // the previous folder closes here
    }
    TRY(owned(current.get()));
    return current;
}

Status Scope::absent(const std::string& leaf, int parent) {
    auto st = fs::stat_at(parent, leaf);
    if (st) return base::fail("Destination already exists; no overwrite");
    if (st.error() == ENOENT) return base::ok();
    return sys(st.error());
}

Result<Scope> Scope::prepare(const std::string& host_path, std::string_view relative) {
    auto segments = split(relative);
    if (segments.back().empty()) return base::fail("Missing filename");
    Scope scope;
    scope.leaf_ = segments.back();
    if (fs::has_nul(scope.leaf_)) return base::fail("Invalid filename");
    segments.pop_back();
    scope.host_ = host_path;
    Fd current = TRY(platform::host(host_path));
    const ObjectIdentity root = TRY(identity(current.get()));
    scope.chain_.push_back(root);
    for (auto& name : segments) {
        current = TRY(dir(current.get(), name));
        TRY(owned(current.get()));
        const ObjectIdentity id = TRY(identity(current.get()));
        if (id.device != root.device) return base::fail("Cross-device parent denied");
        scope.chain_.push_back(id);
        scope.folders_.push_back(std::move(name));
    }
    TRY(absent(scope.leaf_, current.get()));
    scope.parent_ = std::move(current);
    return scope;
}

Status Scope::verify() const {
    Fd current = TRY(platform::host(host_));
    if (TRY(identity(current.get())) != chain_.front()) return base::fail("Selected root moved or replaced");
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        current = TRY(dir(current.get(), folders_[i]));
        TRY(owned(current.get()));
        if (TRY(identity(current.get())) != chain_[i + 1]) return base::fail("Selected parent moved or replaced");
    }
    if (TRY(identity(parent_.get())) != chain_.back()) return base::fail("Pinned parent changed");
    return base::ok();
}

Status Scope::verify_leaf(const std::string& leaf, int parent, int file) {
    auto held = fs::stat_fd(file);
    if (!held) return sys(held.error());
    auto named = fs::stat_at(parent, leaf);
    if (!named) return base::fail("Created file path disappeared");
    if (!S_ISREG(held->st_mode) || !S_ISREG(named->st_mode) || held->st_nlink != 1 ||
        fs::identity_of(*held) != fs::identity_of(*named))
        return base::fail(std::string(kMovedOrReplaced));
    return base::ok();
}

Result<Retained> Scope::create_retained(Scope scope, std::string_view content, const file_text::CancelFlag& cancel,
                                        file_text::Deadline deadline) {
    TRY(check(cancel, deadline));
    TRY(scope.verify());
    TRY(absent(scope.leaf_, scope.parent()));
    TRY(check(cancel, deadline));
    auto created = fs::open_at(scope.parent(), scope.leaf_, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!created) return base::fail("Exclusive create failed; no overwrite/retry: " + fs::os_error_text(created.error()));
    Retained retained{std::move(scope), std::move(*created)};
    // From here on the file exists: every failure says so, and the file stays.
    auto steps = [&]() -> Status {
        const Scope& s = retained.scope;
        TRY(s.verify());
        TRY(verify_leaf(s.leaf(), s.parent(), retained.file.get()));
        TRY(write_created(retained.file.get(), content, cancel, deadline));
        if (auto synced = fs::full_sync(s.parent()); !synced) return sys(synced.error());
        TRY(s.verify());
        TRY(verify_leaf(s.leaf(), s.parent(), retained.file.get()));
        return check(cancel, deadline);
    };
    if (auto done = steps(); !done) return base::fail(uncertain(done.error()));
    return retained;
}

Status Retained::verify(std::string_view expected_sha256, std::size_t expected_length) const {
    TRY(scope.verify());
    TRY(Scope::verify_leaf(scope.leaf(), scope.parent(), file.get()));
    TRY(verify_content(file.get(), expected_sha256, expected_length));
    TRY(scope.verify());
    return Scope::verify_leaf(scope.leaf(), scope.parent(), file.get());
}

}  // namespace platform

Status write_created(int fd, std::string_view content, const file_text::CancelFlag& cancel,
                     file_text::Deadline deadline) {
    for (std::size_t at = 0; at < content.size(); at += kWriteChunk) {
        TRY(check(cancel, deadline));
        if (auto written = fs::write_all(fd, content.substr(at, kWriteChunk)); !written) return sys(written.error());
    }
    if (auto synced = fs::full_sync(fd); !synced) return sys(synced.error());
    return check(cancel, deadline);
}

Status verify_content(int fd, std::string_view expected_sha256, std::size_t expected_length) {
    auto copy = fs::dup_cloexec(fd);
    if (!copy) return sys(copy.error());
    if (::lseek(copy->get(), 0, SEEK_SET) < 0) return sys(errno);
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < kReadBackLimit) {
        const std::size_t want = std::min(sizeof buffer, kReadBackLimit - bytes.size());
        ssize_t n;
        do n = ::read(copy->get(), buffer, want);
        while (n < 0 && errno == EINTR);
        if (n < 0) return sys(errno);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() != expected_length || file_text::sha256_hex(bytes) != expected_sha256)
        return base::fail("Created content changed; reveal denied");
    return base::ok();
}

}  // namespace native_external_create
