#include "features/recoverable_files/inode_edit_unix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace native_inode_edit {

namespace oc = recoverable_files::object_checks;
namespace fs = ::platform::fs;

std::string hash(std::string_view bytes) { return file_text::sha256_hex(bytes); }

namespace platform {

namespace {

constexpr const char* kFlags = "File flags cannot be preserved; original-object content editing is unavailable";
const oc::AclTexts kAcl{
    "Extended ACL lookup unavailable; original-object content editing is unavailable",
    "Invalid extended ACL; original-object content editing is unavailable",
    "Extended ACL entries or query error cannot be preserved; original-object content editing is unavailable"};
constexpr const char* kChanged = "Original object identity, permissions or attributes changed";

std::unexpected<std::string> sys(int e) { return std::unexpected(fs::os_error_text(e)); }

Status sync(int fd) {
    if (auto r = fs::full_sync(fd); !r) return sys(r.error());
    return {};
}

}  // namespace

Result<std::string> cs(std::string_view name) { return oc::cs(name); }
Result<Fd> open(int dir, std::string_view name, int flags, mode_t mode) { return oc::open(dir, name, flags, mode); }
Result<ObjectIdentity> identity(int fd) { return oc::identity(fd); }
Result<ObjectIdentity> named_identity(int dir, std::string_view name) { return oc::named_identity(dir, name); }
Result<oc::AttrList> xattrs(int fd) { return oc::xattrs(fd); }
Result<std::string> metadata_hash(int fd) { return oc::metadata_hash(fd); }
Status attrs_common(int fd) { return oc::attrs_common(fd, kFlags); }

Status attrs(int fd) {
    TRY(oc::no_acl_entries(fd, kAcl));
    return attrs_common(fd);
}

Status owned_dir(int fd) {
    TRY(oc::private_parent_dir(fd));
    return attrs_common(fd);
}

Result<std::uint32_t> source_ok(int fd, std::uint64_t root_device) {
    auto st = TRY(oc::source_basics(fd, root_device, steps::kMaxContent));
    TRY(attrs(fd));
    auto list = TRY(xattrs(fd));
    for (auto& [name, value] : list) {
        (void)value;
        if (name != "com.apple.FinderInfo" && name != "com.apple.quarantine" && name != "com.apple.provenance")
            return base::fail("Source resource fork or unknown content/security attribute unsupported");
    }
    return static_cast<std::uint32_t>(st.st_mode & 0755);
}

Result<std::string> bytes(int fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    return oc::bytes(fd, cancel, deadline, steps::kMaxContent, kCancelled, "File exceeds 16 KiB");
}

Result<Parent> parent_prepare(const std::string& root, const std::vector<std::string>& components) {
    return oc::parent_prepare(root, components, owned_dir, "Cross-volume hierarchy refused");
}

std::string Scope::target_path() const {
    std::string p = parent_.root;
    for (auto& c : parent_.components) p = file_text::join(p, c);
    return file_text::join(p, leaf_);
}

Result<std::pair<Scope, std::string>> Scope::prepare(const std::string& root, const std::string& relative,
                                                     const std::string& label, const file_text::CancelFlag& cancel,
                                                     file_text::Deadline deadline) {
    if (file_text::cancelled_or_expired(cancel, deadline)) return base::fail(kCancelled);
    std::vector<std::string> pieces;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = relative.find('/', i);
        pieces.push_back(relative.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    std::string leaf = pieces.back();
    pieces.pop_back();
    Scope s;
    s.parent_ = TRY(parent_prepare(root, pieces));
    s.file_ = TRY(open(s.parent_.dir.get(), leaf, O_RDWR));
    s.mode_ = TRY(source_ok(s.file_.get(), s.parent_.root_device()));
    s.gid_ = TRY(oc::fstat(s.file_.get())).st_gid;
    s.identity_ = TRY(identity(s.file_.get()));
    s.attributes_hash_ = TRY(metadata_hash(s.file_.get()));
    s.original_ = TRY(bytes(s.file_.get(), cancel, deadline));
    s.leaf_ = leaf;
    s.backup_name_ = std::string(kBackupPrefix) + label;
    TRY(s.verify(s.original_, cancel, deadline));
    std::string copy = s.original_;
    return std::pair<Scope, std::string>(std::move(s), std::move(copy));
}

Status Scope::identity_and_metadata() const {
    auto fresh = TRY(parent_prepare(parent_.root, parent_.components));
    auto held = TRY(identity(parent_.dir.get()));
    if (fresh.chain != parent_.chain || held != parent_.chain.back())
        return base::fail("Pinned hierarchy moved/replaced");
    if (TRY(named_identity(parent_.dir.get(), leaf_)) != identity_) return base::fail(kChanged);
    if (TRY(identity(file_.get())) != identity_) return base::fail(kChanged);
    if (TRY(source_ok(file_.get(), parent_.root_device())) != mode_) return base::fail(kChanged);
    if (TRY(oc::fstat(file_.get())).st_gid != gid_) return base::fail(kChanged);
    if (TRY(metadata_hash(file_.get())) != attributes_hash_) return base::fail(kChanged);
    return {};
}

nlohmann::json Scope::identity_summary() const {
    nlohmann::json j = nlohmann::json::object();
    j["device"] = std::to_string(identity_.device);
    j["inode"] = std::to_string(identity_.inode);
    return j;
}

Status Scope::verify(std::string_view expected, const file_text::CancelFlag& cancel,
                     file_text::Deadline deadline) const {
    if (file_text::cancelled_or_expired(cancel, deadline)) return base::fail(kCancelled);
    TRY(identity_and_metadata());
    if (TRY(bytes(file_.get(), cancel, deadline)) != expected) return base::fail("Source bytes changed");
    return {};
}

Status Scope::verify_backup(const file_text::CancelFlag& cancel, file_text::Deadline deadline) const {
    if (!backup_dir_) return base::fail("Missing backup container");
    Fd fresh = TRY(open(parent_.dir.get(), backup_name_, O_RDONLY | O_DIRECTORY));
    if (TRY(identity(fresh.get())) != TRY(identity(backup_dir_.get()))) return base::fail("Backup path changed");
    TRY(attrs(backup_dir_.get()));
    auto dst = TRY(oc::fstat(backup_dir_.get()));
    if (dst.st_uid != fs::effective_uid() || (dst.st_mode & 0777) != 0700)
        return base::fail("Backup directory privacy changed");
    if (!snapshot_) return base::fail("Missing content backup");
    TRY(attrs(snapshot_.get()));
    constexpr const char* bad = "Backup object/content/privacy changed";
    auto sst = TRY(oc::fstat(snapshot_.get()));
    if (sst.st_uid != fs::effective_uid() || (sst.st_mode & 0777) != 0600) return base::fail(bad);
    if (TRY(named_identity(backup_dir_.get(), "original.snapshot")) != TRY(identity(snapshot_.get())))
        return base::fail(bad);
    if (TRY(bytes(snapshot_.get(), cancel, deadline)) != original_) return base::fail(bad);
    return {};
}

steps::Outcome Scope::execute(std::string replacement, const file_text::CancelFlag& cancel,
                              file_text::Deadline deadline) && {
    auto plan = steps::Plan::make(original_, std::move(replacement));
    if (!plan) return steps::Failure{plan.error(), steps::Phase::Backup, 0, false};
    Adapter adapter(std::move(*this), cancel, deadline);
    return std::move(*plan).execute(adapter);
}

Status Adapter::check_cancel_deadline() {
    if (file_text::cancelled_or_expired(cancel_, deadline_)) return base::fail(kCancelled);
    return {};
}

Result<std::size_t> Adapter::write_at(std::uint64_t offset, std::string_view data) {
    TRY(scope_.identity_and_metadata());
    ssize_t n;
    do n = ::pwrite(scope_.file_.get(), data.data(), data.size(), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return sys(errno);
    return static_cast<std::size_t>(n);
}

Status Adapter::set_length(std::uint64_t length) {
    TRY(scope_.identity_and_metadata());
    int r;
    do r = ::ftruncate(scope_.file_.get(), static_cast<off_t>(length));
    while (r < 0 && errno == EINTR);
    if (r < 0) return sys(errno);
    return {};
}

Status Adapter::flush() { return sync(scope_.file_.get()); }

Status Adapter::verify_same_object_and_bytes(std::string_view data) {
    TRY(scope_.verify(data, cancel_, deadline_));
    return scope_.verify_backup(cancel_, deadline_);
}

Status Adapter::revalidate(std::string_view original) {
    TRY(scope_.verify_backup(cancel_, deadline_));
    return scope_.verify(original, cancel_, deadline_);
}

Result<Fd> Adapter::write_backup_file(int dir, const char* name, std::string_view data) {
    Fd fd = TRY(open(dir, name, O_RDWR | O_CREAT | O_EXCL, 0600));
    TRY(attrs(fd.get()));
    auto st = TRY(oc::fstat(fd.get()));
    if (st.st_nlink != 1 || (st.st_mode & 0777) != 0600 || st.st_uid != fs::effective_uid())
        return base::fail("Backup file privacy invalid before bytes");
    if (auto w = fs::write_all(fd.get(), data); !w) return sys(w.error());
    TRY(sync(fd.get()));
    if (TRY(bytes(fd.get(), cancel_, deadline_)) != data) return base::fail("Backup readback mismatch");
    return fd;
}

Status Adapter::verified_backup(std::string_view original, std::string_view replacement) {
    TRY(scope_.verify(original, cancel_, deadline_));
    int dir = scope_.parent_.dir.get();
    auto existing = fs::stat_at(dir, scope_.backup_name_);
    if (existing) return base::fail("Destination exists; no overwrite");
    if (existing.error() != ENOENT) return base::fail("Destination inspection failed");
    if (!fs::mkdir_at(dir, scope_.backup_name_, 0700)) return base::fail("Exclusive private backup creation failed");
    Fd folder = TRY(open(dir, scope_.backup_name_, O_RDONLY | O_DIRECTORY));
    TRY(owned_dir(folder.get()));
    TRY(attrs(folder.get()));
    auto st = TRY(oc::fstat(folder.get()));
    if (st.st_uid != fs::effective_uid() || (st.st_mode & 0777) != 0700)
        return base::fail("Backup directory is not private");
    Fd snapshot = TRY(write_backup_file(folder.get(), "original.snapshot", original));

    nlohmann::ordered_json plan;
    plan["attributesSha256"] = scope_.attributes_hash_;
    plan["backupContentOnly"] = true;
    plan["candidateSha256"] = hash(replacement);
    plan["gid"] = scope_.gid_;
    plan["mode"] = scope_.mode_;
    plan["originalIdentity"] = {scope_.identity_.device, scope_.identity_.inode};
    plan["originalSha256"] = hash(original);
    plan["phase"] = "prepared_not_execution_proof";
    plan["restoreAuthority"] = false;
    plan["target"] = scope_.target_path();
    plan["version"] = 1;
    Fd plan_fd = TRY(write_backup_file(folder.get(), "plan.json",
                                       plan.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    Fd journal = TRY(write_backup_file(folder.get(), "journal.jsonl", ""));
    TRY(sync(folder.get()));
    TRY(sync(dir));
    scope_.backup_dir_ = std::move(folder);
    scope_.snapshot_ = std::move(snapshot);
    scope_.journal_ = std::move(journal);
    plan_fd.reset();
    return scope_.verify_backup(cancel_, deadline_);
}

Status Adapter::record(std::string_view line) {
    if (!scope_.backup_dir_) return base::fail("Missing backup");
    if (!scope_.journal_) return base::fail("Missing journal");
    if (TRY(named_identity(scope_.backup_dir_.get(), "journal.jsonl")) != TRY(identity(scope_.journal_.get())))
        return base::fail("Journal identity changed");
    if (::lseek(scope_.journal_.get(), 0, SEEK_END) < 0) return sys(errno);
    if (auto w = fs::write_all(scope_.journal_.get(), line); !w) return sys(w.error());
    return sync(scope_.journal_.get());
}

}  // namespace platform
}  // namespace native_inode_edit
