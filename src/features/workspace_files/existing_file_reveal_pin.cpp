#include "features/workspace_files/existing_file_reveal_pin.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace native_existing_file_reveal_pin {

namespace fs = ::platform::fs;

Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    if (file_text::cancelled_or_expired(cancel, deadline))
        return base::fail("Existing-file selection cancelled or expired");
    return {};
}

namespace {

bool reserved_stem(std::string_view piece) {
    std::string stem = base::text::ascii_upper(piece.substr(0, piece.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CLOCK$") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

bool bad_piece(std::string_view p) {
    if (p.empty() || p.front() == '.' || p.back() == ' ' || p.back() == '.') return true;
    if (!file_text::valid_utf8(p) || file_text::utf16_units(p) > 255) return true;
    for (std::size_t i = 0; i < p.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < p.size()) {
            unsigned char d = static_cast<unsigned char>(p[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
        if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return true;
    }
    return reserved_stem(p);
}

}  // namespace

Result<std::vector<std::string>> parts(std::string_view relative) {
    if (relative.size() > 1024) return base::fail("Relative path exceeds limit");
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = relative.find('/', i);
        out.emplace_back(relative.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    if (out.size() > 8) return base::fail("Too many path components");
    for (auto& p : out)
        if (bad_piece(p)) return base::fail("Hidden, reserved or ambiguous path component");
    return out;
}

namespace platform {

Result<Fd> open(int dir, std::string_view name, bool folder) {
    if (fs::has_nul(name)) return base::fail("Invalid path");
    // A descriptor without data access: enough for every metadata query.
    auto fd = fs::open_path(dir, name, folder);
    if (!fd) return base::fail("Cannot pin metadata without following links");
    return std::move(*fd);
}

Status acl(int fd) {
    auto n = fs::extended_acl_entries(fd);
    if (!n) return base::fail("Metadata ACL query unavailable");
    if (*n > 128) return base::fail("ACL enumeration failed or exceeds bound");
    // POSIX ACL entries can only grant; none of them is a deny entry.
    if (*n != 0) return base::fail("Only empty or deny-only ACL supported");
    return {};
}

Result<LevelRecord> inspect(int fd, bool folder, bool strict_owner) {
    auto st = fs::stat_fd(fd);
    if (!st) return base::fail("Metadata unavailable");
    bool kind_ok = folder ? S_ISDIR(st->st_mode) : (S_ISREG(st->st_mode) && st->st_nlink == 1);
    if (!kind_ok) return base::fail("Require ordinary single-link file and real directories");
    unsigned euid = fs::effective_uid();
    if (!(st->st_uid == euid || (!strict_owner && st->st_uid == 0))) return base::fail("Owner unsupported");
    if ((st->st_mode & 022) != 0) return base::fail("Group/world writable namespace unsupported");
    auto sfs = fs::statfs_fd(fd);
    if (!sfs) return base::fail("Filesystem metadata unavailable");
    if (!fs::is_local_judgeable_fs(*sfs)) return base::fail("Only local APFS/HFS metadata selection supported");
    TRY(acl(fd));
    // Linux has no dataless (cloud placeholder) flag; the second status query
    // still proves the object answers.
    if (!fs::stat_fd(fd)) return base::fail("Inode flags unavailable");
    auto names = fs::xattr_names(fd, 4096);
    if (!names) return base::fail("Attribute names unavailable");
    for (auto& n : fs::split_names(*names))
        if (n.starts_with("com.apple.fileprovider") || n.starts_with("com.apple.icloud") ||
            n.starts_with("com.apple.CloudDocs"))
            return base::fail("Cloud-managed metadata unsupported");
    LevelRecord r;
    r.device = static_cast<std::uint64_t>(st->st_dev);
    r.inode = static_cast<std::uint64_t>(st->st_ino);
    r.mode = static_cast<std::uint32_t>(st->st_mode & 0xffed);
    r.uid = st->st_uid;
    r.gid = st->st_gid;
    if (!folder) {
        r.links = st->st_nlink;
        r.size = st->st_size;
        r.mtime_sec = st->st_mtim.tv_sec;
        r.mtime_nsec = st->st_mtim.tv_nsec;
        r.ctime_sec = st->st_ctim.tv_sec;
        r.ctime_nsec = st->st_ctim.tv_nsec;
    }
    return r;
}

Result<Pin> Pin::prepare(const std::string& host, const std::string& relative, const file_text::CancelFlag& cancel,
                         file_text::Deadline deadline) {
    TRY(check(cancel, deadline));
    auto rel = TRY(parts(relative));
    if (host.empty() || host.front() != '/' || !file_text::valid_utf8(host))
        return base::fail("Absolute Unicode host folder required");
    std::vector<std::string> host_names;
    std::size_t i = 1;
    while (i <= host.size()) {
        std::size_t j = host.find('/', i);
        if (j == std::string::npos) j = host.size();
        std::string piece = host.substr(i, j - i);
        i = j + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return base::fail("Invalid host folder");
        host_names.push_back(piece);
    }
    if (host_names.empty() || host_names.size() > 64) return base::fail("Host folder depth unsupported");

    Pin pin;
    Fd root = TRY(open(AT_FDCWD, "/", true));
    pin.records_.push_back(TRY(inspect(root.get(), true, false)));
    pin.descriptors_.push_back(std::move(root));
    pin.strict_.push_back(false);
    for (std::size_t k = 0; k < host_names.size(); ++k) {
        TRY(check(cancel, deadline));
        bool strict = k + 1 == host_names.size();
        Fd fd = TRY(open(pin.descriptors_.back().get(), host_names[k], true));
        pin.records_.push_back(TRY(inspect(fd.get(), true, strict)));
        pin.descriptors_.push_back(std::move(fd));
        pin.strict_.push_back(strict);
    }
    std::uint64_t host_device = pin.records_.back().device;
    for (std::size_t k = 0; k < rel.size(); ++k) {
        TRY(check(cancel, deadline));
        bool folder = k + 1 < rel.size();
        Fd fd = TRY(open(pin.descriptors_.back().get(), rel[k], folder));
        auto rec = TRY(inspect(fd.get(), folder, true));
        if (rec.device != host_device) return base::fail("Cross-device descendant denied");
        pin.records_.push_back(rec);
        pin.descriptors_.push_back(std::move(fd));
        pin.strict_.push_back(true);
    }
    pin.path_ = file_text::join(host, relative);
    pin.host_ = host;
    pin.relative_ = relative;
    pin.names_ = host_names;
    pin.names_.insert(pin.names_.end(), rel.begin(), rel.end());
    TRY(pin.verify(cancel, deadline));
    return pin;
}

Status Pin::verify(const file_text::CancelFlag& cancel, file_text::Deadline deadline) const {
    TRY(check(cancel, deadline));
    std::size_t last = records_.size() - 1;
    for (std::size_t k = 0; k < records_.size(); ++k) {
        TRY(check(cancel, deadline));
        auto rec = TRY(inspect(descriptors_[k].get(), k != last, strict_[k]));
        if (rec != records_[k]) return base::fail("Retained file metadata changed");
    }
    Fd cur = TRY(open(AT_FDCWD, "/", true));
    if (TRY(inspect(cur.get(), true, false)) != records_[0]) return base::fail("Root namespace replaced");
    for (std::size_t k = 1; k < records_.size(); ++k) {
        TRY(check(cancel, deadline));
        bool folder = k != last;
        Fd next = TRY(open(cur.get(), names_[k - 1], folder));
        cur = std::move(next);
        if (TRY(inspect(cur.get(), folder, strict_[k])) != records_[k])
            return base::fail("Selected namespace moved or replaced");
    }
    TRY(check(cancel, deadline));
    return {};
}

}  // namespace platform
}  // namespace native_existing_file_reveal_pin
