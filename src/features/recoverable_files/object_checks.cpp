#include "features/recoverable_files/api/object_checks.hpp"
#include "features/workspace_files/api/file_write_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace recoverable_files::object_checks {

namespace fs = platform::fs;

namespace {
std::unexpected<std::string> sys(int e) { return std::unexpected(fs::os_error_text(e)); }
}  // namespace

Result<std::string> cs(std::string_view name) {
    if (fs::has_nul(name)) return base::fail("Invalid path component");
    return std::string(name);
}

Result<Fd> open(int dir, std::string_view name, int flags, mode_t mode) {
    auto n = TRY(cs(name));
    auto fd = fs::open_at(dir, n, flags | O_NONBLOCK, mode);
    if (!fd) return sys(fd.error());
    return std::move(*fd);
}

Result<struct stat> fstat(int fd) {
    auto st = fs::stat_fd(fd);
    if (!st) return sys(st.error());
    return *st;
}

Result<ObjectIdentity> identity(int fd) {
    auto st = TRY(fstat(fd));
    return fs::identity_of(st);
}

Result<ObjectIdentity> named_identity(int dir, std::string_view name) {
    auto n = TRY(cs(name));
    auto st = fs::stat_at(dir, n);
    if (!st) return base::fail("Named entry disappeared");
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return base::fail("Named entry type or links changed");
    return fs::identity_of(*st);
}

Result<AttrList> xattrs(int fd) {
    auto size = fs::xattr_names_size(fd);
    if (!size || *size > kMaxNameList) return base::fail("Attribute names unavailable or exceed bound");
    std::string list;
    if (*size > 0) {
        auto names = fs::xattr_names(fd, *size);
        if (!names || names->size() != *size) return base::fail("Attribute names changed");
        list = std::move(*names);
    }
    AttrList out;
    std::size_t total = 0;
    for (auto& name : fs::split_names(list)) {
        if (out.size() == kMaxAttrs) return base::fail("Too many attributes");
        auto vsize = fs::xattr_value_size(fd, name);
        if (!vsize || *vsize > kMaxAttrValue) return base::fail("Attribute unavailable or too large");
        total += *vsize;
        if (total > kMaxAttrTotal) return base::fail("Attribute total exceeds bound");
        std::string value;
        if (*vsize > 0) {
            auto v = fs::xattr_value(fd, name, *vsize);
            if (!v || v->size() != *vsize) return base::fail("Attribute changed while reading");
            value = std::move(*v);
        }
        out.emplace_back(name, std::move(value));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string serialise(const AttrList& list) {
    auto bytes = [](const std::string& s) {
        std::string o = "[";
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (i) o += ",";
            o += std::to_string(static_cast<unsigned char>(s[i]));
        }
        return o + "]";
    };
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ",";
        out.append("[").append(bytes(list[i].first)).append(",").append(bytes(list[i].second)).append("]");
    }
    return out + "]";
}

Result<std::string> metadata_hash(int fd) {
    auto list = TRY(xattrs(fd));
    return file_text::sha256_hex(serialise(list));
}

Status attrs_common(int fd, const std::string& flags_text) {
    TRY(xattrs(fd));
    auto st = fs::stat_fd(fd);
    auto flags = fs::file_flags(fd);
    if (!st || !flags || *flags != 0) return base::fail(flags_text);
    return {};
}

Status no_acl_entries(int fd, const AclTexts& texts) {
    auto n = fs::extended_acl_entries(fd);
    if (!n) return base::fail(n.error() == EINVAL ? texts.invalid : texts.lookup);
    if (*n != 0) return base::fail(texts.entries);
    return {};
}

Status user_owned_dir(int fd) {
    auto st = TRY(fstat(fd));
    if (!S_ISDIR(st.st_mode) || st.st_uid != fs::effective_uid() || (st.st_mode & 022) != 0)
        return base::fail("Parent must be user-owned and not group/world writable");
    return {};
}

Status private_parent_dir(int fd) {
    TRY(user_owned_dir(fd));
    static const AclTexts kParent{"Parent ACL unavailable", "Parent ACL invalid",
                                  "Parent ACL grants/unknown entries or count unsupported"};
    return no_acl_entries(fd, kParent);
}

bool foreign_xattrs(int fd) { return native_file_write_fd::foreign_xattrs(fd); }

Result<struct stat> source_basics(int fd, std::uint64_t root_device, std::size_t limit) {
    auto st = TRY(fstat(fd));
    if (static_cast<std::uint64_t>(st.st_dev) != root_device || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != fs::effective_uid() || (st.st_mode & 07022) != 0 ||
        static_cast<std::uint64_t>(st.st_size) > limit)
        return base::fail(kSourceRefused);
    return st;
}

Result<std::string> bytes(int fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline,
                          std::size_t limit, const std::string& cancel_text, const std::string& too_big_text) {
    auto dup = fs::dup_cloexec(fd);
    if (!dup) return sys(dup.error());
    if (::lseek(dup->get(), 0, SEEK_SET) < 0) return sys(errno);
    std::string out;
    char buf[kReadChunk];
    for (;;) {
        if (file_text::cancelled_or_expired(cancel, deadline)) return base::fail(cancel_text);
        ssize_t n = ::read(dup->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys(errno);
        }
        if (n == 0) {
            if (file_text::cancelled_or_expired(cancel, deadline)) return base::fail(cancel_text);
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return base::fail(too_big_text);
    }
}

Result<Fd> walk_root(const std::string& root) {
    if (root.empty() || root.front() != '/') return base::fail("Host root must be absolute");
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i <= root.size()) {
        std::size_t j = root.find('/', i);
        if (j == std::string::npos) j = root.size();
        std::string piece = root.substr(i, j - i);
        if (piece == "..") return base::fail("Invalid host root");
        if (!piece.empty() && piece != ".") names.push_back(piece);
        i = j + 1;
    }
    Fd cur = TRY(open(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY));
    for (auto& n : names) cur = TRY(open(cur.get(), n, O_RDONLY | O_DIRECTORY));
    return cur;
}

Result<Parent> parent_prepare(const std::string& root, const std::vector<std::string>& components,
                              const std::function<Status(int)>& judge, const std::string& cross_device) {
    Fd cur = TRY(walk_root(root));
    TRY(judge(cur.get()));
    Parent p;
    p.root = root;
    p.components = components;
    p.chain.push_back(TRY(identity(cur.get())));
    for (auto& c : components) {
        Fd next = TRY(open(cur.get(), c, O_RDONLY | O_DIRECTORY));
        cur = std::move(next);
        TRY(judge(cur.get()));
        auto id = TRY(identity(cur.get()));
        if (id.device != p.chain.front().device) return base::fail(cross_device);
        p.chain.push_back(id);
    }
    p.dir = std::move(cur);
    return p;
}

}  // namespace recoverable_files::object_checks
