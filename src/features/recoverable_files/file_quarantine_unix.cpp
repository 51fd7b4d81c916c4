#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "features/recoverable_files/file_quarantine.hpp"

namespace native_file_quarantine {

namespace oc = recoverable_files::object_checks;
namespace fs = ::platform::fs;

Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    if (file_text::cancelled_or_expired(cancel, deadline)) return base::fail(kCancelled);
    return {};
}

std::string hash(std::string_view bytes) { return file_text::sha256_hex(bytes); }

bool manifest_equal(const nlohmann::json& a, const nlohmann::json& b) {
    auto integral = [](const nlohmann::json& v) { return v.is_number_integer(); };
    if (integral(a) || integral(b)) {
        if (!(integral(a) && integral(b))) return false;
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const auto& u = a.is_number_unsigned() ? a : b;
            const auto& s = a.is_number_unsigned() ? b : a;
            return s.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto f = b.find(it.key());
            if (f == b.end() || !manifest_equal(*it, *f)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!manifest_equal(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

namespace platform {

namespace {

const oc::AclTexts kAcl{"Extended ACL lookup unavailable; file quarantine is unavailable",
                        "Invalid extended ACL; file quarantine is unavailable",
                        "Extended ACL entries or query error cannot be preserved; file quarantine is unavailable"};
constexpr const char* kChanged = "Source identity/content/metadata changed";

std::unexpected<std::string> sys(int e) { return std::unexpected(fs::os_error_text(e)); }

Status sync(int fd) {
    if (auto r = fs::full_sync(fd); !r) return sys(r.error());
    return {};
}

Status write_archive_file(int folder, const char* name, std::string_view data, const file_text::CancelFlag& cancel,
                          file_text::Deadline deadline) {
    Fd fd = TRY(open(folder, name, O_RDWR | O_CREAT | O_EXCL, 0600));
    TRY(attrs(fd.get()));
    std::size_t done = 0;
    while (done < data.size()) {
        TRY(check(cancel, deadline));
        std::size_t n = std::min<std::size_t>(4096, data.size() - done);
        if (auto w = fs::write_all(fd.get(), data.substr(done, n)); !w) return sys(w.error());
        done += n;
    }
    TRY(sync(fd.get()));
    if (TRY(bytes(fd.get(), cancel, deadline)) != data) return base::fail("Snapshot verification failed");
    return {};
}

Result<std::string> read_archive_file(int folder, const char* name, std::uint64_t root_device,
                                      const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    Fd fd = TRY(open(folder, name, O_RDONLY));
    TRY(source_ok(fd.get(), root_device));
    TRY(attrs(fd.get()));
    return bytes(fd.get(), cancel, deadline);
}

}  // namespace

Result<Fd> open(int dir, std::string_view name, int flags, mode_t mode) { return oc::open(dir, name, flags, mode); }
Status attrs_common(int fd) { return oc::attrs_common(fd, "File flags cannot be preserved; file quarantine is unavailable"); }
Status attrs(int fd) {
    TRY(oc::no_acl_entries(fd, kAcl));
    return attrs_common(fd);
}
Result<std::string> metadata_hash(int fd) { return oc::metadata_hash(fd); }

Status owned_dir(int fd) {
    TRY(oc::private_parent_dir(fd));
    return attrs_common(fd);
}

Result<std::uint32_t> source_ok(int fd, std::uint64_t root_device) {
    auto st = TRY(oc::source_basics(fd, root_device, kMaxBytes));
    TRY(attrs(fd));
    return static_cast<std::uint32_t>(st.st_mode & 0755);
}

Result<std::string> bytes(int fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    return oc::bytes(fd, cancel, deadline, kMaxBytes, kCancelled, "File exceeds 1MiB");
}

Result<Parent> parent_prepare(const std::string& root, const std::vector<std::string>& components) {
    return oc::parent_prepare(root, components, owned_dir, "Cross-volume hierarchy refused");
}

Status parent_verify(const Parent& parent) {
    auto fresh = TRY(parent_prepare(parent.root, parent.components));
    if (fresh.chain != parent.chain) return base::fail("Pinned hierarchy moved/replaced");
    if (TRY(oc::identity(parent.dir.get())) != parent.chain.back()) return base::fail("Pinned hierarchy moved/replaced");
    return {};
}

Status absent(int dir, std::string_view name) {
    auto n = TRY(oc::cs(name));
    auto st = fs::stat_at(dir, n);
    if (st) return base::fail("Destination exists; no overwrite");
    if (st.error() != ENOENT) return base::fail("Destination inspection failed");
    return {};
}

Status rename_new(int from_dir, std::string_view from, int to_dir, std::string_view to) {
    auto f = TRY(oc::cs(from));
    auto t = TRY(oc::cs(to));
    if (!fs::rename_noreplace(from_dir, f, to_dir, t)) return base::fail("No-replace move failed; preserve both locations");
    return {};
}

nlohmann::json Scope::identity_summary() const {
    nlohmann::json j = nlohmann::json::object();
    j["device"] = std::to_string(file_identity_.device);
    j["inode"] = std::to_string(file_identity_.inode);
    return j;
}

Result<std::pair<Scope, std::string>> Scope::prepare(const std::string& root, const std::string& relative,
                                                     const std::string& archive_id, bool restore,
                                                     const file_text::CancelFlag& cancel,
                                                     file_text::Deadline deadline) {
    TRY(check(cancel, deadline));
    std::vector<std::string> pieces;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = relative.find('/', i);
        pieces.push_back(relative.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    if (pieces.empty() || pieces.back().empty()) return base::fail("Missing leaf");
    Scope s;
    s.leaf_ = pieces.back();
    pieces.pop_back();
    s.parent_ = TRY(parent_prepare(root, pieces));
    s.archive_name_ = std::string(kArchivePrefix) + archive_id;
    int dir = s.parent_.dir.get();
    if (!restore) {
        TRY(absent(dir, s.archive_name_));
        s.file_ = TRY(open(dir, s.leaf_, O_RDONLY));
    } else {
        s.archive_ = TRY(open(dir, s.archive_name_, O_RDONLY | O_DIRECTORY));
        TRY(owned_dir(s.archive_.get()));
        TRY(attrs(s.archive_.get()));
        if ((TRY(oc::fstat(s.archive_.get())).st_mode & 0777) != 0700) return base::fail("Private archive mode changed");
        s.file_ = TRY(open(s.archive_.get(), "payload", O_RDONLY));
    }
    s.mode_ = TRY(source_ok(s.file_.get(), s.parent_.root_device()));
    s.gid_ = TRY(oc::fstat(s.file_.get())).st_gid;
    s.file_identity_ = TRY(oc::identity(s.file_.get()));
    s.metadata_hash_ = TRY(metadata_hash(s.file_.get()));
    std::string content = TRY(bytes(s.file_.get(), cancel, deadline));
    nlohmann::json m = nlohmann::json::object();
    m["archiveId"] = archive_id;
    m["bytes"] = content.size();
    m["gid"] = s.gid_;
    m["mode"] = s.mode_;
    m["originalIdentity"] = {s.file_identity_.device, s.file_identity_.inode};
    m["originalPath"] = file_text::join(root, relative);
    m["phase"] = "prepared_not_execution_proof";
    m["sha256"] = hash(content);
    m["version"] = 1;
    m["xattrsSha256"] = s.metadata_hash_;
    s.manifest_ = std::move(m);
    if (restore) s.archive_identity_ = TRY(oc::identity(s.archive_.get()));
    TRY(s.verify(content, restore, cancel, deadline));
    if (restore) {
        TRY(s.verify_archive(content, cancel, deadline));
        TRY(absent(dir, s.leaf_));
    }
    return std::pair<Scope, std::string>(std::move(s), std::move(content));
}

Status Scope::verify(std::string_view content, bool restore, const file_text::CancelFlag& cancel,
                     file_text::Deadline deadline) const {
    TRY(check(cancel, deadline));
    TRY(parent_verify(parent_));
    int named_dir = parent_.dir.get();
    std::string named = leaf_;
    if (restore) {
        if (!archive_) return base::fail("Missing archive");
        Fd again = TRY(open(parent_.dir.get(), archive_name_, O_RDONLY | O_DIRECTORY));
        auto a = TRY(oc::identity(again.get()));
        auto b = TRY(oc::identity(archive_.get()));
        if (!archive_identity_ || a != *archive_identity_ || b != *archive_identity_)
            return base::fail("Archive replaced");
        named_dir = archive_.get();
        named = "payload";
    }
    if (TRY(oc::named_identity(named_dir, named)) != file_identity_) return base::fail(kChanged);
    if (TRY(source_ok(file_.get(), parent_.root_device())) != mode_) return base::fail(kChanged);
    if (TRY(oc::fstat(file_.get())).st_gid != gid_) return base::fail(kChanged);
    if (TRY(metadata_hash(file_.get())) != metadata_hash_) return base::fail(kChanged);
    if (TRY(bytes(file_.get(), cancel, deadline)) != content) return base::fail(kChanged);
    return {};
}

Status Scope::verify_archive(std::string_view content, const file_text::CancelFlag& cancel,
                             file_text::Deadline deadline) const {
    if (!archive_) return base::fail("No archive");
    auto dev = parent_.root_device();
    std::string text = TRY(read_archive_file(archive_.get(), "manifest.json", dev, cancel, deadline));
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return base::fail("Invalid recovery manifest");
    constexpr const char* mismatch = "Recovery manifest/snapshot does not match exact current payload";
    if (!manifest_equal(parsed, manifest_)) return base::fail(mismatch);
    if (TRY(read_archive_file(archive_.get(), "original.snapshot", dev, cancel, deadline)) != content)
        return base::fail(mismatch);
    return {};
}

Status Scope::create_archive(std::string_view content, const file_text::CancelFlag& cancel,
                             file_text::Deadline deadline) {
    int dir = parent_.dir.get();
    TRY(absent(dir, archive_name_));
    if (!fs::mkdir_at(dir, archive_name_, 0700)) return base::fail("Exclusive private archive creation failed");
    Fd folder = TRY(open(dir, archive_name_, O_RDONLY | O_DIRECTORY));
    TRY(owned_dir(folder.get()));
    TRY(attrs(folder.get()));
    if ((TRY(oc::fstat(folder.get())).st_mode & 0777) != 0700) return base::fail("Archive not private");
    TRY(write_archive_file(folder.get(), "original.snapshot", content, cancel, deadline));
    TRY(write_archive_file(folder.get(), "manifest.json",
                           manifest_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), cancel,
                           deadline));
    TRY(sync(folder.get()));
    TRY(sync(dir));
    archive_identity_ = TRY(oc::identity(folder.get()));
    archive_ = std::move(folder);
    return {};
}

Status Scope::execute(std::string_view content, bool restore, const file_text::CancelFlag& cancel,
                      file_text::Deadline deadline) {
    TRY(verify(content, restore, cancel, deadline));
    if (!restore) TRY(create_archive(content, cancel, deadline));
    TRY(verify_archive(content, cancel, deadline));
    TRY(verify(content, restore, cancel, deadline));
    int dir = parent_.dir.get();
    {
        Fd again = TRY(open(dir, archive_name_, O_RDONLY | O_DIRECTORY));
        if (!archive_identity_ || TRY(oc::identity(again.get())) != *archive_identity_)
            return base::fail("Archive changed before move");
    }
    TRY(check(cancel, deadline));
    if (!restore) {
        TRY(absent(archive_.get(), "payload"));
        TRY(rename_new(dir, leaf_, archive_.get(), "payload"));
    } else {
        TRY(absent(dir, leaf_));
        TRY(rename_new(archive_.get(), "payload", dir, leaf_));
    }
    if (!fs::full_sync(dir) || !fs::full_sync(archive_.get())) return base::fail("Move durability uncertain");
    TRY(check(cancel, deadline));
    TRY(parent_verify(parent_));
    {
        Fd again = TRY(open(dir, archive_name_, O_RDONLY | O_DIRECTORY));
        if (TRY(oc::identity(again.get())) != *archive_identity_)
            return base::fail("Archive path changed after movement");
    }
    if (!restore)
        TRY(absent(dir, leaf_));
    else
        TRY(absent(archive_.get(), "payload"));
    if (TRY(source_ok(file_.get(), parent_.root_device())) != mode_ || TRY(oc::fstat(file_.get())).st_gid != gid_)
        return base::fail("Moved file metadata changed");
    constexpr const char* conflict = "Post-move conflict: retain both locations and snapshot";
    auto went = restore ? oc::named_identity(dir, leaf_) : oc::named_identity(archive_.get(), "payload");
    if (!went) return std::unexpected(went.error());
    if (*went != file_identity_) return base::fail(conflict);
    if (TRY(metadata_hash(file_.get())) != metadata_hash_) return base::fail(conflict);
    if (TRY(bytes(file_.get(), cancel, deadline)) != content) return base::fail(conflict);
    TRY(verify_archive(content, cancel, deadline));
    return {};
}

}  // namespace platform
}  // namespace native_file_quarantine
