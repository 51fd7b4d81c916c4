#include "features/workspace_files/api/file_write_fd.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>


namespace native_file_write_fd {

namespace fs = ::platform::fs;
using Kind = CreateError::Kind;

namespace {

std::unexpected<CreateError> err(Kind k) { return std::unexpected(CreateError{k, {}}); }
std::unexpected<CreateError> io(int e) { return std::unexpected(CreateError{Kind::Io, fs::os_error_text(e)}); }

CreateStatus sync(int fd) {
    if (auto r = fs::full_sync(fd); !r) return io(r.error());
    return {};
}

bool plain_name_ok(std::string_view n) {
    if (n.empty() || !file_text::valid_utf8(n)) return false;
    return n.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos;
}

// Splits a relative path: repeated and trailing separators vanish, "." inside
// the path vanishes; a leading "/" or "." component and ".." are refused.
bool split_relative(std::string_view path, std::vector<std::string>& out) {
    if (!path.empty() && path.front() == '/') return false;
    std::size_t i = 0;
    bool first = true;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view piece = path.substr(i, j - i);
        if (!piece.empty()) {
            if (piece == ".") {
                if (first) return false;
            } else if (piece == ".." || !plain_name_ok(piece)) {
                return false;
            } else {
                out.emplace_back(piece);
            }
            first = false;
        }
        i = j + 1;
    }
    return !out.empty();
}

CreateResult<std::string> write_chunks(int fd, std::string_view content,
                                       const std::function<CreateStatus()>& before_chunk) {
    std::size_t done = 0;
    while (done < content.size()) {
        if (auto s = before_chunk(); !s) return std::unexpected(s.error());
        std::size_t n = std::min(kChunk, content.size() - done);
        if (auto w = fs::write_all(fd, content.substr(done, n)); !w) return io(w.error());
        done += n;
    }
    return std::string();
}

}  // namespace

std::string CreateError::to_string() const {
    switch (kind) {
        case Kind::ApprovalRequired: return "ApprovalRequired";
        case Kind::InvalidPath: return "InvalidPath";
        case Kind::UnsafeParent: return "UnsafeParent";
        case Kind::TooLarge: return "TooLarge";
        case Kind::WrongTurn: return "WrongTurn";
        case Kind::Expired: return "Expired";
        case Kind::Cancelled: return "Cancelled";
        case Kind::AlreadyExists: return "AlreadyExists";
        case Kind::UnsupportedPlatform: return "UnsupportedPlatform";
        case Kind::Io: return "Io(" + base::text::debug_quote(io) + ")";
    }
    return "Io";
}

CreateStatus turn_check(std::string_view recorded, file_text::Deadline deadline, std::string_view turn,
                        const file_text::CancelFlag& cancel) {
    if (turn != recorded) return err(Kind::WrongTurn);
    if (cancel.load()) return err(Kind::Cancelled);
    if (file_text::expired(deadline)) return err(Kind::Expired);
    return {};
}

bool foreign_xattrs(int fd) {
    auto names = fs::xattr_names(fd, 4096);
    if (!names) return true;
    for (auto& n : fs::split_names(*names)) {
        // The ACL itself is stored as these attributes; it is judged by the
        // ACL tests, which refuse any extended entry.
        if (n == "system.posix_acl_access" || n == "system.posix_acl_default") continue;
        if (n != "com.apple.macl" && n != "com.apple.provenance") return true;
    }
    return false;
}

CreateResult<ApprovedCreateFd> ApprovedCreateFd::from_host_approval(const std::string& root,
                                                                    const std::string& relative, std::string content,
                                                                    std::string_view turn,
                                                                    file_text::Deadline deadline, bool approved) {
    if (!approved) return err(Kind::ApprovalRequired);
    if (content.size() > kMaxContent) return err(Kind::TooLarge);
    if (turn.empty() || turn.size() > 128) return err(Kind::InvalidPath);
    if (file_text::expired(deadline)) return err(Kind::Expired);
    std::vector<std::string> comps;
    if (!split_relative(relative, comps)) return err(Kind::InvalidPath);
    std::string leaf = comps.back();
    comps.pop_back();
    auto parent = platform::pin_parent(root, comps);
    if (!parent) return std::unexpected(parent.error());
    return make(std::move(leaf), relative, std::move(content), std::string(turn), deadline, std::move(*parent));
}

ApprovedCreateFd ApprovedCreateFd::make(std::string leaf, std::string path, std::string content, std::string turn,
                                        file_text::Deadline deadline, Fd parent) {
    ApprovedCreateFd t;
    t.leaf_ = std::move(leaf);
    t.path_ = std::move(path);
    t.content_ = std::move(content);
    t.turn_ = std::move(turn);
    t.deadline_ = deadline;
    t.parent_ = std::move(parent);
    return t;
}

CreateStatus ApprovedCreateFd::check(std::string_view turn, const file_text::CancelFlag& cancel) const {
    return turn_check(turn_, deadline_, turn, cancel);
}

namespace platform {

std::atomic<std::uint64_t> SEQ{0};

CreateResult<std::string> name(std::string_view bytes) {
    if (fs::has_nul(bytes)) return err(Kind::InvalidPath);
    return std::string(bytes);
}

CreateResult<ObjectIdentity> id(int fd) {
    auto r = fs::identity(fd);
    if (!r) return io(r.error());
    return *r;
}

CreateResult<Fd> open_directory(int dir, std::string_view n) {
    auto c = name(n);
    if (!c) return std::unexpected(c.error());
    auto fd = fs::open_at(dir, *c, O_RDONLY | O_DIRECTORY);
    if (!fd) return io(fd.error());
    return std::move(*fd);
}

CreateResult<Fd> pin_parent(const std::string& root, const std::vector<std::string>& folders) {
    auto canon = fs::canonical_path(root);
    if (!canon) return io(canon.error());
    auto cur = fs::open_at(AT_FDCWD, *canon, O_RDONLY | O_DIRECTORY);
    if (!cur) return io(cur.error());
    Fd dir = std::move(*cur);
    for (auto& f : folders) {
        auto next = open_directory(dir.get(), f);
        if (!next) return std::unexpected(next.error());
        dir = std::move(*next);
    }
    auto st = fs::stat_fd(dir.get());
    if (!st) return io(st.error());
    if (!S_ISDIR(st->st_mode) || st->st_uid != fs::effective_uid() || (st->st_mode & 022) != 0)
        return err(Kind::UnsafeParent);
    return dir;
}

Stage::Stage(Stage&& o) noexcept
    : created_(o.created_),
      payload_identity_(o.payload_identity_),
      stage_name_(std::move(o.stage_name_)),
      parent_dup_(std::move(o.parent_dup_)),
      stage_(std::move(o.stage_)) {
    o.created_ = false;
}

Stage::~Stage() { release(); }

void Stage::release() {
    if (!stage_ || !parent_dup_) return;
    auto st = fs::stat_at(stage_.get(), "payload");
    if (st && S_ISREG(st->st_mode) && created_ && fs::identity_of(*st) == payload_identity_)
        (void)fs::unlink_at(stage_.get(), "payload", false);
    auto again = fs::open_at(parent_dup_.get(), stage_name_, O_RDONLY | O_DIRECTORY);
    if (again) {
        auto a = fs::identity(again->get());
        auto b = fs::identity(stage_.get());
        if (a && b && *a == *b) (void)fs::unlink_at(parent_dup_.get(), stage_name_, true);
    }
    stage_.reset();
    parent_dup_.reset();
    created_ = false;
}

CreateResult<std::pair<Stage, Fd>> Stage::reserve_mode(int parent, bool read_write) {
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    if (wall.count() < 0) return std::unexpected(CreateError{Kind::Io, "system clock before the Unix epoch"});
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    std::uint64_t seq = SEQ.fetch_add(1);
    std::string stage_name = ".tavlinor-stage-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
                             std::to_string(seq);
    if (auto m = fs::mkdir_at(parent, stage_name, 0700); !m) return io(m.error());
    auto folder = open_directory(parent, stage_name);
    if (!folder) {
        (void)fs::unlink_at(parent, stage_name, true);
        return std::unexpected(folder.error());
    }
    auto dup = fs::dup_cloexec(parent);
    if (!dup) {
        (void)fs::unlink_at(parent, stage_name, true);
        return io(dup.error());
    }
    Stage s;
    s.stage_name_ = stage_name;
    s.parent_dup_ = std::move(*dup);
    s.stage_ = std::move(*folder);
    auto payload = fs::open_at(s.stage_.get(), "payload", O_CREAT | O_EXCL | (read_write ? O_RDWR : O_WRONLY), 0600);
    if (!payload) return io(payload.error());  // dropping the partial Stage removes the empty folder
    auto pid = fs::identity(payload->get());
    if (!pid) {
        // The payload's identity is unknown, so it and its folder are left.
        s.stage_.reset();
        s.parent_dup_.reset();
        return io(pid.error());
    }
    s.payload_identity_ = *pid;
    s.created_ = true;
    return std::pair<Stage, Fd>(std::move(s), std::move(*payload));
}

CreateResult<CreatedFile> create(ApprovedCreateFd ticket, std::string_view turn, const file_text::CancelFlag& cancel) {
    if (auto c = ticket.check(turn, cancel); !c) return std::unexpected(c.error());
    auto st = fs::stat_fd(ticket.parent());
    if (!st) return io(st.error());
    if (!S_ISDIR(st->st_mode) || st->st_uid != fs::effective_uid() || (st->st_mode & 022) != 0)
        return err(Kind::UnsafeParent);
    auto reserved = Stage::reserve_mode(ticket.parent(), false);
    if (!reserved) return std::unexpected(reserved.error());
    auto& [stage, payload] = *reserved;
    auto w = write_chunks(payload.get(), ticket.content(), [&] { return ticket.check(turn, cancel); });
    if (!w) return std::unexpected(w.error());
    if (auto s = sync(payload.get()); !s) return std::unexpected(s.error());
    if (auto c = ticket.check(turn, cancel); !c) return std::unexpected(c.error());
    auto leaf = name(ticket.leaf());
    if (!leaf) return std::unexpected(leaf.error());
    if (auto l = fs::link_at(stage.folder(), "payload", ticket.parent(), *leaf); !l)
        return l.error() == EEXIST ? err(Kind::AlreadyExists) : io(l.error());
    bool synced = fs::full_sync(ticket.parent()).has_value();
    payload.reset();
    stage.release();
    return CreatedFile{ticket.path(), ticket.content().size(), synced};
}

// ---- task roots and private objects ----

CreateResult<Fd> task_root(const std::string& root) {
    if (root.empty() || root.front() != '/') return err(Kind::InvalidPath);
    auto slash = fs::open_at(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
    if (!slash) return io(slash.error());
    Fd cur = std::move(*slash);
    std::size_t i = 1;
    while (i <= root.size()) {
        std::size_t j = root.find('/', i);
        if (j == std::string::npos) j = root.size();
        std::string piece = root.substr(i, j - i);
        i = j + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return err(Kind::InvalidPath);
        auto next = open_directory(cur.get(), piece);
        if (!next) return std::unexpected(next.error());
        cur = std::move(*next);
    }
    if (auto p = private_metadata(cur.get(), true); !p) return std::unexpected(p.error());
    return cur;
}

CreateStatus task_leaf(std::string_view n) {
    auto dot = n.rfind('.');
    if (dot == std::string_view::npos) return err(Kind::InvalidPath);
    std::string_view ext = n.substr(dot + 1), stem = n.substr(0, dot);
    if ((ext != "txt" && ext != "md") || stem.empty() || stem.size() > 80) return err(Kind::InvalidPath);
    for (char c : stem)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return err(Kind::InvalidPath);
    std::string up = base::text::ascii_upper(stem);
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return err(Kind::InvalidPath);
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9')
        return err(Kind::InvalidPath);
    return {};
}

CreateResult<bool> preflight_existing_regular(int dir, std::string_view n) {
    auto st = fs::stat_fd(dir);
    if (!st) return io(st.error());
    if (!S_ISDIR(st->st_mode) || st->st_uid != fs::effective_uid() || (st->st_mode & 022) != 0)
        return err(Kind::UnsafeParent);
    auto c = name(n);
    if (!c) return std::unexpected(c.error());
    auto e = fs::stat_at(dir, *c);
    if (!e) return e.error() == ENOENT ? CreateResult<bool>(false) : io(e.error());
    if (S_ISREG(e->st_mode)) return true;
    return err(Kind::InvalidPath);
}

CreateStatus private_metadata(int fd, bool is_folder) {
    auto st = fs::stat_fd(fd);
    if (!st) return io(st.error());
    bool ok = is_folder ? (S_ISDIR(st->st_mode) && st->st_uid == fs::effective_uid() && (st->st_mode & 077) == 0)
                        : (S_ISREG(st->st_mode) && st->st_nlink == 1 && st->st_uid == fs::effective_uid() &&
                           (st->st_mode & 07177) == 0);
    auto flags = fs::file_flags(fd);
    if (!ok || !flags || *flags != 0 || foreign_xattrs(fd)) return err(Kind::UnsafeParent);
    auto acl = fs::extended_acl_entries(fd);
    if (!acl || *acl != 0) return err(Kind::UnsafeParent);
    return {};
}

CreateStatus exact_path(int dir, std::string_view n, int file, ObjectIdentity expected) {
    auto st = fs::stat_fd(file);
    if (!st) return io(st.error());
    if (fs::identity_of(*st) != expected) return err(Kind::InvalidPath);
    auto c = name(n);
    if (!c) return std::unexpected(c.error());
    auto e = fs::stat_at(dir, *c);
    if (!e) return io(e.error());
    if (!S_ISREG(e->st_mode) || fs::identity_of(*e) != expected) return err(Kind::InvalidPath);
    return {};
}

CreateResult<std::string> hash_owned(int file, std::size_t expected_length) {
    auto a = fs::stat_fd(file);
    if (!a) return io(a.error());
    if (expected_length > kMaxTaskContent || static_cast<std::size_t>(a->st_size) != expected_length)
        return err(Kind::TooLarge);
    if (::lseek(file, 0, SEEK_SET) < 0) return io(errno);
    std::string data;
    char buf[4096];
    while (data.size() < kMaxTaskContent + 1) {
        ssize_t n = ::read(file, buf, std::min(sizeof buf, kMaxTaskContent + 1 - data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return io(errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    auto b = fs::stat_fd(file);
    if (!b) return io(b.error());
    if (data.size() != expected_length || !file_text::valid_utf8(data) ||
        static_cast<std::size_t>(b->st_size) != expected_length || a->st_mtim.tv_sec != b->st_mtim.tv_sec ||
        a->st_mtim.tv_nsec != b->st_mtim.tv_nsec || a->st_ctim.tv_sec != b->st_ctim.tv_sec ||
        a->st_ctim.tv_nsec != b->st_ctim.tv_nsec)
        return err(Kind::InvalidPath);
    return file_text::sha256_hex(data);
}

// ---- retained task files ----

namespace {

CreateStatus root_still(const std::string& root, ObjectIdentity expected) {
    auto fresh = task_root(root);
    if (!fresh) return std::unexpected(fresh.error());
    auto i = id(fresh->get());
    if (!i) return std::unexpected(i.error());
    if (*i != expected) return err(Kind::UnsafeParent);
    return {};
}

}  // namespace

std::expected<RetainedCreatedFile, std::string> retained_create(ApprovedCreateFd ticket, const std::string& root,
                                                               std::string_view turn,
                                                               const file_text::CancelFlag& cancel) {
    std::string target = file_text::join(root, ticket.path());
    std::string staging = "not created";
    bool published = false;
    auto message = [&](const CreateError& e) {
        return "Retained staged creation failed: " + e.to_string() + "; target " + target + "; staging " + staging +
               "; publication " + (published ? "accepted; final state uncertain" : "not confirmed") +
               "; no ownership proof, retry, overwrite or rollback. Unpublished staging may have been cleaned; any "
               "published target remains. Same-account races are not atomic CAS.";
    };
#define RC_TRY(expr)                                                        \
    ({                                                                      \
        auto&& r_ = (expr);                                                 \
        if (!r_) return std::unexpected(message(r_.error()));               \
        std::move(r_).value();                                              \
    })
    RC_TRY(ticket.check(turn, cancel));
    if (ticket.path() != ticket.leaf() || ticket.path().find('/') != std::string::npos ||
        ticket.content().size() > kMaxTaskContent || !file_text::valid_utf8(ticket.leaf()))
        return std::unexpected(message(CreateError{Kind::InvalidPath, {}}));
    RC_TRY(task_leaf(ticket.leaf()));
    ObjectIdentity root_id = RC_TRY(id(ticket.parent()));
    RC_TRY(root_still(root, root_id));
    auto reserved = RC_TRY(Stage::reserve_mode(ticket.parent(), true));
    auto& [stage, payload] = reserved;
    staging = file_text::join(root, stage.stage_name());
    RC_TRY(private_metadata(stage.folder(), true));
    RC_TRY(private_metadata(payload.get(), false));
    RC_TRY(write_chunks(payload.get(), ticket.content(), [&]() -> CreateStatus {
        if (auto c = ticket.check(turn, cancel); !c) return c;
        return root_still(root, root_id);
    }));
    RC_TRY(sync(payload.get()));
    ObjectIdentity pid = RC_TRY(id(payload.get()));
    std::string digest = file_text::sha256_hex(ticket.content());
    if (RC_TRY(hash_owned(payload.get(), ticket.content().size())) != digest)
        return std::unexpected(message(CreateError{Kind::InvalidPath, {}}));
    RC_TRY(ticket.check(turn, cancel));
    RC_TRY(root_still(root, root_id));
    RC_TRY(private_metadata(payload.get(), false));
    RC_TRY(exact_path(stage.folder(), "payload", payload.get(), pid));
    if (RC_TRY(hash_owned(payload.get(), ticket.content().size())) != digest)
        return std::unexpected(message(CreateError{Kind::InvalidPath, {}}));
    if (auto l = fs::link_at(stage.folder(), "payload", ticket.parent(), ticket.leaf()); !l)
        return std::unexpected(message(l.error() == EEXIST ? CreateError{Kind::AlreadyExists, {}}
                                                           : CreateError{Kind::Io, fs::os_error_text(l.error())}));
    published = true;
    stage.release();
    RetainedCreatedFile h;
    h.root_ = root;
    h.path_ = ticket.path();
    h.turn_ = std::string(turn);
    h.deadline_ = ticket.deadline();
    h.leaf_ = ticket.leaf();
    h.root_identity_ = root_id;
    h.file_identity_ = pid;
    h.digest_ = digest;
    h.length_ = ticket.content().size();
    h.folder_ = ticket.take_parent();
    h.file_ = std::move(payload);
    (void)fs::full_sync(h.folder_.get());
    RC_TRY(h.verify(turn, cancel));
#undef RC_TRY
    return h;
}

CreateStatus RetainedCreatedFile::verify(std::string_view turn, const file_text::CancelFlag& cancel) const {
    auto tc = turn_check(turn_, deadline_, turn, cancel);
    if (!tc) return tc;
    if (auto p = private_metadata(folder_.get(), true); !p) return p;
    if (auto p = private_metadata(file_.get(), false); !p) return p;
    auto fid = id(folder_.get());
    if (!fid) return std::unexpected(fid.error());
    if (*fid != root_identity_) return err(Kind::UnsafeParent);
    if (auto r = root_still(root_, root_identity_); !r) return r;
    if (auto e = exact_path(folder_.get(), leaf_, file_.get(), file_identity_); !e) return e;
    auto h = hash_owned(file_.get(), length_);
    if (!h) return std::unexpected(h.error());
    if (*h != digest_) return err(Kind::InvalidPath);
    if (auto e = exact_path(folder_.get(), leaf_, file_.get(), file_identity_); !e) return e;
    if (auto r = root_still(root_, root_identity_); !r) return r;
    if (cancel.load()) return err(Kind::Cancelled);
    if (file_text::expired(deadline_)) return err(Kind::Expired);
    return {};
}

CreateResult<std::string> RetainedCreatedFile::read_owned(std::string_view turn,
                                                          const file_text::CancelFlag& cancel) const {
    if (auto v = verify(turn, cancel); !v) return std::unexpected(v.error());
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return io(errno);
    std::string data;
    char buf[4096];
    while (data.size() < kMaxTaskContent + 1) {
        ssize_t n = ::read(file_.get(), buf, std::min(sizeof buf, kMaxTaskContent + 1 - data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return io(errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (auto v = verify(turn, cancel); !v) return std::unexpected(v.error());
    if (!file_text::valid_utf8(data) || data.size() != length_ || file_text::sha256_hex(data) != digest_)
        return err(Kind::InvalidPath);
    return data;
}

std::expected<void, std::string> RetainedCreatedFile::replace_with_backup(std::string_view turn,
                                                                          std::string_view expected,
                                                                          std::string_view replacement,
                                                                          const RetainedCreatedFile& backup,
                                                                          const file_text::CancelFlag& cancel) {
    auto message = [&](const CreateError& e) {
        return "Task-created edit uncertain: " + e.to_string() + "; original target " + full_path() +
               "; predecessor backup " + backup.full_path() +
               "; partial bytes may remain; no retry, refund or automatic rollback. Backup cannot recover concurrent "
               "external newer edits.";
    };
#define RB_TRY(expr)                                                        \
    ({                                                                      \
        auto&& r_ = (expr);                                                 \
        if (!r_) return std::unexpected(message(r_.error()));               \
        std::move(r_).value();                                              \
    })
    const CreateError invalid{Kind::InvalidPath, {}};
    if (replacement.size() > kMaxTaskContent || backup.file_identity_ == file_identity_ ||
        backup.root_identity_ != root_identity_ || backup.root_ != root_)
        return std::unexpected(message(invalid));
    if (RB_TRY(backup.read_owned(turn, cancel)) != expected) return std::unexpected(message(invalid));
    if (RB_TRY(read_owned(turn, cancel)) != expected) return std::unexpected(message(invalid));
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return std::unexpected(message(CreateError{Kind::Io, fs::os_error_text(errno)}));
    auto guard = [&]() -> CreateStatus {
        if (cancel.load()) return err(Kind::Cancelled);
        if (file_text::expired(deadline_)) return err(Kind::Expired);
        return {};
    };
    RB_TRY(write_chunks(file_.get(), replacement, [&]() -> CreateStatus {
        if (auto g = guard(); !g) return g;
        if (auto p = private_metadata(file_.get(), false); !p) return p;
        if (auto e = exact_path(folder_.get(), leaf_, file_.get(), file_identity_); !e) return e;
        return root_still(root_, root_identity_);
    }));
    RB_TRY(guard());
    RB_TRY(exact_path(folder_.get(), leaf_, file_.get(), file_identity_));
    RB_TRY(root_still(root_, root_identity_));
    if (::ftruncate(file_.get(), static_cast<off_t>(replacement.size())) != 0)
        return std::unexpected(message(CreateError{Kind::Io, fs::os_error_text(errno)}));
    RB_TRY(sync(file_.get()));
    std::string digest = file_text::sha256_hex(replacement);
    if (RB_TRY(hash_owned(file_.get(), replacement.size())) != digest) return std::unexpected(message(invalid));
    digest_ = digest;
    length_ = replacement.size();
    RB_TRY(verify(turn, cancel));
    RB_TRY(backup.verify(turn, cancel));
#undef RB_TRY
    return {};
}

}  // namespace platform

CreateResult<Fd> task_pin(const std::string& root, const std::vector<std::string>& names) {
    auto fd = platform::task_root(root);
    if (!fd) return fd;
    for (auto& n : names) {
        if (auto l = platform::task_leaf(n); !l) return std::unexpected(l.error());
        auto e = platform::preflight_existing_regular(fd->get(), n);
        if (!e) return std::unexpected(e.error());
        if (*e) return err(Kind::AlreadyExists);
    }
    return fd;
}

CreateStatus task_recheck(const std::string& root, int pinned) {
    auto fresh = platform::task_root(root);
    if (!fresh) return std::unexpected(fresh.error());
    auto a = fs::identity(fresh->get());
    if (!a) return io(a.error());
    fresh->reset();
    auto b = fs::identity(pinned);
    if (!b) return io(b.error());
    if (*a != *b) return err(Kind::UnsafeParent);
    return {};
}

std::expected<platform::RetainedCreatedFile, std::string> create_task_file(
    const std::string& root, const std::string& name, std::string content, std::string_view turn,
    file_text::Deadline deadline, Fd root_fd, const file_text::CancelFlag& cancel) {
    auto ticket = ApprovedCreateFd::make(name, name, std::move(content), std::string(turn), deadline, std::move(root_fd));
    return platform::retained_create(std::move(ticket), root, turn, cancel);
}

}  // namespace native_file_write_fd
