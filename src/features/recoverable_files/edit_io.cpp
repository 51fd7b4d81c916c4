#include "features/recoverable_files/api/edit_io.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace native_edit_io::cooperative {

namespace fs = ::platform::fs;
using Kind = Error::Kind;

std::atomic<std::uint64_t> SEQ{0};

namespace {

std::unexpected<Error> err(Kind k) { return std::unexpected(Error{k, 0, {}, nullptr}); }
std::unexpected<Error> io(int e) { return std::unexpected(Error{Kind::Io, e, {}, nullptr}); }

EditResult<void> sync(int fd) {
    if (auto r = fs::full_sync(fd); !r) return io(r.error());
    return {};
}

bool plain_ok(std::string_view n) {
    return !n.empty() && file_text::valid_utf8(n) &&
           n.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string Error::to_string() const {
    switch (kind) {
        case Kind::Denied: return "Denied";
        case Kind::InvalidPath: return "InvalidPath";
        case Kind::UnsupportedFile: return "UnsupportedFile";
        case Kind::Conflict: return "Conflict";
        case Kind::Busy: return "Busy";
        case Kind::StageExhausted: return "StageExhausted";
        case Kind::Cancelled: return "Cancelled";
        case Kind::Expired: return "Expired";
        case Kind::WrongTurn: return "WrongTurn";
        case Kind::Io: return "Io(" + fs::os_error_text(os_error) + ")";
        case Kind::Artifact:
            return "Artifact { directory: " + base::text::debug_quote(directory) +
                   ", cause: " + (cause ? cause->to_string() : std::string("Io")) + " }";
    }
    return "Io";
}

EditResult<std::string> name(std::string_view bytes) {
    if (fs::has_nul(bytes)) return err(Kind::InvalidPath);
    return std::string(bytes);
}

EditResult<fs::Fd> open(int dir, std::string_view n, int flags, mode_t mode) {
    auto c = name(n);
    if (!c) return std::unexpected(c.error());
    auto fd = fs::open_at(dir, *c, flags, mode);
    if (!fd) return io(fd.error());
    return std::move(*fd);
}

EditResult<void> private_dir(int fd) {
    auto st = fs::stat_fd(fd);
    if (!st) return io(st.error());
    if (!S_ISDIR(st->st_mode) || st->st_uid != fs::effective_uid() || (st->st_mode & 022) != 0)
        return err(Kind::UnsupportedFile);
    return {};
}

EditResult<Snapshot> snapshot(int dir, std::string_view n) {
    auto c = name(n);
    if (!c) return std::unexpected(c.error());
    auto entry = fs::stat_at(dir, *c);
    if (!entry) return io(entry.error());
    if (!S_ISREG(entry->st_mode)) return err(Kind::UnsupportedFile);
    auto fd = open(dir, *c, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    auto a = fs::stat_fd(fd->get());
    if (!a) return io(a.error());
    if (a->st_dev != entry->st_dev || a->st_ino != entry->st_ino) return err(Kind::Conflict);
    if (!S_ISREG(a->st_mode) || a->st_nlink != 1 || a->st_uid != fs::effective_uid() || (a->st_mode & 022) != 0 ||
        static_cast<std::uint64_t>(a->st_size) > kMaxContent)
        return err(Kind::UnsupportedFile);
    std::string content;
    char buf[65536];
    while (content.size() <= kMaxContent) {
        ssize_t r = ::read(fd->get(), buf, std::min(sizeof buf, kMaxContent + 1 - content.size()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return io(errno);
        }
        if (r == 0) break;
        content.append(buf, static_cast<std::size_t>(r));
    }
    if (content.size() > kMaxContent || !file_text::valid_utf8(content)) return err(Kind::UnsupportedFile);
    auto b = fs::stat_fd(fd->get());
    if (!b) return io(b.error());
    if (a->st_size != b->st_size || a->st_mtim.tv_sec != b->st_mtim.tv_sec || a->st_mtim.tv_nsec != b->st_mtim.tv_nsec ||
        a->st_ctim.tv_sec != b->st_ctim.tv_sec || a->st_ctim.tv_nsec != b->st_ctim.tv_nsec)
        return err(Kind::Conflict);
    return Snapshot{std::move(content), static_cast<std::uint64_t>(a->st_dev), static_cast<std::uint64_t>(a->st_ino),
                    static_cast<std::uint32_t>(a->st_mode & 0755)};
}

EditResult<ApprovedEdit> ApprovedEdit::from_host_approval(const std::string& root, const std::string& relative,
                                                          std::string original, std::string replacement,
                                                          std::string_view turn, file_text::Deadline deadline,
                                                          bool approved) {
    if (!approved) return err(Kind::Denied);
    if (original.size() > kMaxContent || replacement.size() > kMaxContent || !file_text::valid_utf8(original) ||
        !file_text::valid_utf8(replacement) || original == replacement)
        return err(Kind::UnsupportedFile);
    if (turn.empty() || turn.size() > 128) return err(Kind::WrongTurn);
    if (file_text::expired(deadline)) return err(Kind::Expired);
    std::vector<std::string> comps;
    if (!relative.empty() && relative.front() == '/') return err(Kind::InvalidPath);
    std::size_t i = 0;
    bool first = true;
    while (i <= relative.size()) {
        std::size_t j = relative.find('/', i);
        if (j == std::string::npos) j = relative.size();
        std::string piece = relative.substr(i, j - i);
        i = j + 1;
        if (piece.empty()) continue;
        if (piece == ".") {
            if (first) return err(Kind::InvalidPath);
            continue;
        }
        first = false;
        if (piece == ".." || !plain_ok(piece)) return err(Kind::InvalidPath);
        comps.push_back(piece);
    }
    if (comps.empty()) return err(Kind::InvalidPath);
    auto canon = fs::canonical_path(root);
    if (!canon) return io(canon.error());
    auto rootfd = fs::open_at(AT_FDCWD, *canon, O_RDONLY | O_DIRECTORY);
    if (!rootfd) return io(rootfd.error());
    fs::Fd cur = std::move(*rootfd);
    if (auto p = private_dir(cur.get()); !p) return std::unexpected(p.error());
    for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
        auto next = open(cur.get(), comps[k], O_RDONLY | O_DIRECTORY);
        if (!next) return std::unexpected(next.error());
        cur = std::move(*next);
    }
    if (auto p = private_dir(cur.get()); !p) return std::unexpected(p.error());
    auto snap = snapshot(cur.get(), comps.back());
    if (!snap) return std::unexpected(snap.error());
    if (snap->content != original) return err(Kind::Conflict);
    ApprovedEdit e;
    e.name_ = comps.back();
    e.relative_ = relative;
    e.original_ = std::move(original);
    e.replacement_ = std::move(replacement);
    e.turn_ = std::string(turn);
    e.deadline_ = deadline;
    e.device_ = snap->device;
    e.inode_ = snap->inode;
    e.folder_ = std::move(cur);
    return e;
}

EditResult<void> ApprovedEdit::check(std::string_view turn, const file_text::CancelFlag& cancel) const {
    if (turn != turn_) return err(Kind::WrongTurn);
    if (cancel.load()) return err(Kind::Cancelled);
    if (file_text::expired(deadline_)) return err(Kind::Expired);
    return private_dir(folder_.get());
}

EditResult<Published> publish(ApprovedEdit edit, std::string_view turn, const file_text::CancelFlag& cancel) {
    if (auto c = edit.check(turn, cancel); !c) return std::unexpected(c.error());
    int dir = edit.folder_.get();
    if (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return err(Kind::Busy);
        return io(errno);
    }
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{dir};
    if (auto c = edit.check(turn, cancel); !c) return std::unexpected(c.error());
    auto snap = snapshot(dir, edit.name_);
    if (!snap) return std::unexpected(snap.error());
    if (snap->content != edit.original_ || snap->device != edit.device_ || snap->inode != edit.inode_)
        return err(Kind::Conflict);

    std::string stage;
    for (int attempt = 1;; ++attempt) {
        if (auto c = edit.check(turn, cancel); !c) return std::unexpected(c.error());
        std::uint64_t seq = SEQ.fetch_add(1);
        if (auto c = edit.check(turn, cancel); !c) return std::unexpected(c.error());
        stage = ".tavlinor-edit-" + std::to_string(::getpid()) + "-" + std::to_string(seq);
        auto m = fs::mkdir_at(dir, stage, 0700);
        if (m) break;
        if (m.error() != EEXIST) return io(m.error());
        if (attempt == kStageAttempts) return err(Kind::StageExhausted);
    }
    auto slash = edit.relative_.rfind('/');
    std::string stage_rel = slash == std::string::npos ? stage : file_text::join(edit.relative_.substr(0, slash), stage);
    auto artifact = [&](Error inner) {
        return std::unexpected(Error{Kind::Artifact, 0, stage_rel, std::make_shared<const Error>(std::move(inner))});
    };
#define STAGE_TRY(expr)                                            \
    ({                                                             \
        auto&& r_ = (expr);                                        \
        if (!r_) return artifact(std::move(r_).error());           \
        std::move(r_).value();                                     \
    })
    fs::Fd stage_fd = STAGE_TRY(open(dir, stage, O_RDONLY | O_DIRECTORY));
    {
        fs::Fd orig = STAGE_TRY(open(stage_fd.get(), "original.utf8", O_WRONLY | O_CREAT | O_EXCL, 0600));
        if (auto w = fs::write_all(orig.get(), edit.original_); !w) return artifact(Error{Kind::Io, w.error(), {}, nullptr});
        STAGE_TRY(sync(orig.get()));
        STAGE_TRY(sync(stage_fd.get()));
        STAGE_TRY(sync(dir));
    }
    STAGE_TRY(edit.check(turn, cancel));
    {
        fs::Fd repl = STAGE_TRY(open(stage_fd.get(), "replacement.utf8", O_WRONLY | O_CREAT | O_EXCL, 0600));
        std::string_view data = edit.replacement_;
        for (std::size_t done = 0; done < data.size();) {
            STAGE_TRY(edit.check(turn, cancel));
            std::size_t n = std::min(kPiece, data.size() - done);
            if (auto w = fs::write_all(repl.get(), data.substr(done, n)); !w)
                return artifact(Error{Kind::Io, w.error(), {}, nullptr});
            done += n;
        }
        if (::fchmod(repl.get(), snap->mode) != 0) return artifact(Error{Kind::Io, errno, {}, nullptr});
        STAGE_TRY(sync(repl.get()));
        STAGE_TRY(sync(stage_fd.get()));
    }
    STAGE_TRY(edit.check(turn, cancel));
    auto again = STAGE_TRY(snapshot(dir, edit.name_));
    if (again.content != edit.original_ || again.device != edit.device_ || again.inode != edit.inode_)
        return artifact(Error{Kind::Conflict, 0, {}, nullptr});
    STAGE_TRY(edit.check(turn, cancel));
    std::string leaf = STAGE_TRY(name(edit.name_));
    if (::renameat(stage_fd.get(), "replacement.utf8", dir, leaf.c_str()) != 0)
        return artifact(Error{Kind::Io, errno, {}, nullptr});
#undef STAGE_TRY
    bool synced = fs::full_sync(stage_fd.get()).has_value();
    synced = fs::full_sync(dir).has_value() && synced;
    Published p;
    p.relative_path = edit.relative_;
    p.original_copy = file_text::join(stage_rel, "original.utf8");
    p.directory_synced = synced;
    if (auto st = fs::stat_fd(dir)) {
        p.folder_device = static_cast<std::uint64_t>(st->st_dev);
        p.folder_inode = static_cast<std::uint64_t>(st->st_ino);
    }
    return p;
}

}  // namespace native_edit_io::cooperative
