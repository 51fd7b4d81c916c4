#include "features/recoverable_files/external_replace_unix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "features/recoverable_files/api/object_checks.hpp"

namespace native_external_replace {

namespace oc = recoverable_files::object_checks;
namespace fs = ::platform::fs;

Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    if (cancel.load()) return base::fail("Replacement cancelled");
    if (file_text::expired(deadline)) return base::fail("Replacement expired");
    return {};
}

std::string hash(std::string_view bytes) { return file_text::sha256_hex(bytes); }

namespace platform {

namespace {

const oc::AclTexts kAcl{"Extended ACL lookup unavailable; use edit-copy", "Invalid extended ACL; use edit-copy",
                        "Extended ACL entries or query error cannot be preserved; use edit-copy"};
constexpr const char* kOriginalChanged = "Original identity, mode or content changed; no replacement authorized";

std::unexpected<std::string> sys(int e) { return std::unexpected(fs::os_error_text(e)); }

Status sync(int fd) {
    if (auto r = fs::full_sync(fd); !r) return sys(r.error());
    return {};
}

std::vector<std::string> split_keep(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = path.find('/', i);
        out.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

}  // namespace

Status attrs(int fd) {
    TRY(oc::no_acl_entries(fd, kAcl));
    if (oc::foreign_xattrs(fd))
        return base::fail("Extended attributes/ACLs or unsupported metadata inspection; use edit-copy");
    auto flags = fs::file_flags(fd);
    if (!fs::stat_fd(fd) || !flags || *flags != 0) return base::fail("File flags cannot be preserved; use edit-copy");
    return {};
}

Status owned_dir(int fd) {
    TRY(oc::user_owned_dir(fd));
    return attrs(fd);
}

Result<Fd> host(const std::string& root) {
    Fd fd = TRY(oc::walk_root(root));
    TRY(owned_dir(fd.get()));
    return fd;
}

Result<std::uint32_t> source_ok(int fd, std::uint64_t root_device) {
    auto st = TRY(oc::source_basics(fd, root_device, kMaxText));
    TRY(attrs(fd));
    return static_cast<std::uint32_t>(st.st_mode & 0755);
}

Result<std::string> text(int fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    auto dup = fs::dup_cloexec(fd);
    if (!dup) return sys(dup.error());
    if (::lseek(dup->get(), 0, SEEK_SET) < 0) return sys(errno);
    std::string out;
    char buf[4096];
    for (;;) {
        TRY(check(cancel, deadline));
        ssize_t n = ::read(dup->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxText) return base::fail("Source grew above 16 KiB");
    }
    TRY(check(cancel, deadline));
    if (!file_text::valid_utf8(out)) return base::fail("Source is not UTF8");
    if (!file_text::all_text_chars(out)) return base::fail("Binary source denied");
    return out;
}

std::string Scope::target_path() const {
    std::string p = root_;
    for (auto& c : components_) p = file_text::join(p, c);
    return file_text::join(p, leaf_);
}

Result<std::pair<Scope, std::string>> Scope::prepare(const std::string& root, const std::string& relative,
                                                     const file_text::CancelFlag& cancel,
                                                     file_text::Deadline deadline) {
    TRY(check(cancel, deadline));
    auto pieces = split_keep(relative);
    Scope s;
    s.leaf_ = pieces.back();
    pieces.pop_back();
    s.components_ = pieces;
    s.root_ = root;
    Fd cur = TRY(host(root));
    s.chain_.push_back(TRY(oc::identity(cur.get())));
    for (auto& c : s.components_) {
        Fd next = TRY(oc::open(cur.get(), c, O_RDONLY | O_DIRECTORY));
        cur = std::move(next);
        TRY(owned_dir(cur.get()));
        auto id = TRY(oc::identity(cur.get()));
        if (id.device != s.chain_.front().device) return base::fail("Cross-device parent denied");
        s.chain_.push_back(id);
    }
    s.dir_ = std::move(cur);
    s.fd_ = TRY(oc::open(s.dir_.get(), s.leaf_, O_RDONLY));
    s.mode_ = TRY(source_ok(s.fd_.get(), s.chain_.front().device));
    auto tst = TRY(oc::fstat(s.fd_.get()));
    auto dst = TRY(oc::fstat(s.dir_.get()));
    if (tst.st_gid != dst.st_gid)
        return base::fail("Source group differs from parent; use edit-copy to avoid permission changes");
    s.identity_ = fs::identity_of(tst);
    s.gid_ = tst.st_gid;
    std::string original = TRY(text(s.fd_.get(), cancel, deadline));
    TRY(s.verify_original(original, cancel, deadline));
    return std::pair<Scope, std::string>(std::move(s), std::move(original));
}

Status Scope::verify_parent() const {
    Fd cur = TRY(host(root_));
    if (TRY(oc::identity(cur.get())) != chain_.front()) return base::fail("Host folder changed");
    for (std::size_t i = 0; i < components_.size(); ++i) {
        Fd next = TRY(oc::open(cur.get(), components_[i], O_RDONLY | O_DIRECTORY));
        cur = std::move(next);
        TRY(owned_dir(cur.get()));
        if (TRY(oc::identity(cur.get())) != chain_[i + 1]) return base::fail("Selected parent changed");
    }
    if (TRY(oc::identity(dir_.get())) != chain_.back()) return base::fail("Pinned parent changed");
    return {};
}

Status Scope::verify_original(std::string_view original, const file_text::CancelFlag& cancel,
                              file_text::Deadline deadline) const {
    TRY(verify_parent());
    if (TRY(oc::named_identity(dir_.get(), leaf_)) != identity_) return base::fail(kOriginalChanged);
    if (TRY(source_ok(fd_.get(), chain_.front().device)) != mode_) return base::fail(kOriginalChanged);
    if (TRY(oc::fstat(fd_.get())).st_gid != gid_) return base::fail(kOriginalChanged);
    if (TRY(text(fd_.get(), cancel, deadline)) != original) return base::fail(kOriginalChanged);
    return {};
}

namespace {

// Writes one artifact file, keeping its descriptor for the later proofs.
Result<Fd> write_artifact(int folder, const char* name, std::string_view bytes) {
    Fd fd = TRY(oc::open(folder, name, O_RDWR | O_CREAT | O_EXCL, 0600));
    TRY(attrs(fd.get()));
    if (auto w = fs::write_all(fd.get(), bytes); !w) return sys(w.error());
    TRY(sync(fd.get()));
    return fd;
}

}  // namespace

Status Scope::execute_hooks(std::string_view original, std::string_view replacement,
                            const std::string& operation_path, const file_text::CancelFlag& cancel,
                            file_text::Deadline deadline) && {
    Scope self = std::move(*this);  // descriptors close when this returns
    TRY(check(cancel, deadline));
    TRY(self.verify_original(original, cancel, deadline));
    std::string name = operation_path.substr(operation_path.rfind('/') + 1);
    name = TRY(oc::cs(name));
    if (!fs::mkdir_at(self.dir_.get(), name, 0700))
        return base::fail("Artifact directory already exists or cannot be exclusively created; no retry");

    auto uncertain = [&](const std::string& m) {
        return "Replacement outcome/artifacts may be partial or uncertain. Inspect target and " + operation_path +
               " (original.snapshot, replacement.stage, journal.jsonl). No rollback, cleanup or retry. " + m;
    };
    auto body = [&]() -> Status {
        Fd op = TRY(oc::open(self.dir_.get(), name, O_RDONLY | O_DIRECTORY));
        TRY(owned_dir(op.get()));
        auto op_id = TRY(oc::identity(op.get()));
        Fd snap = TRY(write_artifact(op.get(), "original.snapshot", original));
        Fd stage = TRY(write_artifact(op.get(), "replacement.stage", replacement));
        if (TRY(oc::fstat(stage.get())).st_gid != self.gid_)
            return base::fail("Staged group cannot preserve source permissions");
        if (::fchmod(stage.get(), self.mode_) != 0) return base::fail("Cannot preserve source permissions");
        TRY(sync(stage.get()));
        auto stage_id = TRY(oc::identity(stage.get()));

        nlohmann::json record = nlohmann::json::object();
        record["displaced_after_exchange"] = "replacement.stage";
        record["original_identity"] = {self.identity_.device, self.identity_.inode};
        record["original_sha256"] = hash(original);
        record["phase"] = "prepared_not_proof_of_execution";
        record["recovery"] = "Inspect identities/hashes. Never replay automatically or delete artifacts.";
        record["replacement_identity"] = {stage_id.device, stage_id.inode};
        record["replacement_sha256"] = hash(replacement);
        record["snapshot"] = "original.snapshot";
        record["target"] = self.target_path();
        std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        Fd journal = TRY(write_artifact(op.get(), "journal.jsonl", line));
        TRY(sync(op.get()));
        TRY(sync(self.dir_.get()));
        if (testing::after_journal) testing::after_journal();

        TRY(check(cancel, deadline));
        TRY(self.verify_original(original, cancel, deadline));
        {
            Fd again = TRY(oc::open(self.dir_.get(), name, O_RDONLY | O_DIRECTORY));
            if (TRY(oc::identity(again.get())) != op_id) return base::fail("Artifact directory changed");
        }
        constexpr const char* artifact_changed = "Artifact bytes or identity changed";
        std::uint64_t dev = self.chain_.front().device;
        if (TRY(source_ok(stage.get(), dev)) != self.mode_) return base::fail(artifact_changed);
        if (TRY(oc::fstat(stage.get())).st_gid != self.gid_) return base::fail(artifact_changed);
        if (TRY(source_ok(snap.get(), dev)) != 0600) return base::fail(artifact_changed);
        if (TRY(oc::named_identity(op.get(), "replacement.stage")) != stage_id) return base::fail(artifact_changed);
        if (TRY(text(stage.get(), cancel, deadline)) != replacement) return base::fail(artifact_changed);
        auto snap_id = TRY(oc::identity(snap.get()));
        if (TRY(oc::named_identity(op.get(), "original.snapshot")) != snap_id) return base::fail(artifact_changed);
        if (TRY(text(snap.get(), cancel, deadline)) != original) return base::fail(artifact_changed);

        std::string leaf = TRY(oc::cs(self.leaf_));
        if (auto x = fs::exchange_names(self.dir_.get(), leaf, op.get(), "replacement.stage"); !x)
            return base::fail("Exchange failed; artifacts retained: " + fs::os_error_text(x.error()));
        TRY(sync(self.dir_.get()));
        TRY(sync(op.get()));

        TRY(check(cancel, deadline));
        TRY(self.verify_parent());
        constexpr const char* recovery_changed = "Recovery artifact identity or snapshot changed";
        {
            Fd again = TRY(oc::open(self.dir_.get(), name, O_RDONLY | O_DIRECTORY));
            if (TRY(oc::identity(again.get())) != op_id) return base::fail(recovery_changed);
        }
        if (TRY(oc::named_identity(op.get(), "original.snapshot")) != snap_id) return base::fail(recovery_changed);
        if (TRY(text(snap.get(), cancel, deadline)) != original) return base::fail(recovery_changed);
        if (TRY(oc::named_identity(op.get(), "journal.jsonl")) != TRY(oc::identity(journal.get())))
            return base::fail(recovery_changed);
        constexpr const char* conflict = "Post-exchange conflict; both snapshot and displaced file retained";
        if (TRY(source_ok(stage.get(), dev)) != self.mode_ || TRY(oc::fstat(stage.get())).st_gid != self.gid_)
            return base::fail(conflict);
        if (TRY(source_ok(self.fd_.get(), dev)) != self.mode_ || TRY(oc::fstat(self.fd_.get())).st_gid != self.gid_)
            return base::fail(conflict);
        if (TRY(oc::named_identity(self.dir_.get(), self.leaf_)) != stage_id) return base::fail(conflict);
        if (TRY(oc::named_identity(op.get(), "replacement.stage")) != self.identity_) return base::fail(conflict);
        if (TRY(text(stage.get(), cancel, deadline)) != replacement) return base::fail(conflict);
        if (TRY(text(self.fd_.get(), cancel, deadline)) != original) return base::fail(conflict);

        if (::lseek(journal.get(), 0, SEEK_END) < 0) return sys(errno);
        if (auto w = fs::write_all(journal.get(), kVerifiedRecord); !w) return sys(w.error());
        TRY(sync(journal.get()));
        TRY(check(cancel, deadline));
        return {};
    };
    if (auto r = body(); !r) return base::fail(uncertain(r.error()));
    return {};
}

}  // namespace platform
}  // namespace native_external_replace
