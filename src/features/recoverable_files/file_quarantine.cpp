#include "features/recoverable_files/file_quarantine.hpp"

#include "base/text.hpp"

#include <chrono>

namespace native_file_quarantine {

namespace {

constexpr const char* kWarning =
    "Windows supports local NTFS files owned by the current ordinary medium-integrity account, with readable "
    "owner/group/DACL/integrity metadata. No SACL privilege or elevation is requested. Encrypted, alternate-stream, "
    "special-integrity or unsupported files remain refused. The operation attempts to move the original file object "
    "without explicitly rewriting metadata. Audit SACL is not read or verified; observable descriptor changes after "
    "rename mean an already-moved uncertain result, with no automatic rollback; the separate owner-private snapshot "
    "preserves content only, not all metadata. Unix bounded attributes are verified; unsupported ACLs remain "
    "refused. No original security settings are changed. Move this exact current data file without overwrite. This "
    "is an app-managed recoverable archive, not OS Trash, not disk-space reclamation and not permanent deletion. "
    "Removing the original path can break references or sync to cloud services. Restore requires another exact "
    "review, unchanged archive bytes and an absent original destination. Other copies are not erased. No automatic "
    "cleanup/rollback/retry. Concurrent writers and rename races are not an atomic compare-and-swap; a detected "
    "race/cancellation after movement is uncertain. Preserve every displayed recovery path and inspect it before any "
    "new attempt.";

constexpr const char* kInvalidPath = "Invalid relative data-file path";

Status validate_path(const std::string& relative) {
    if (relative.empty() || relative.size() > 1024 || !file_text::valid_utf8(relative)) return base::fail(kInvalidPath);
    for (std::size_t i = 0; i < relative.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(relative[i]);
        if (c < 0x20 || c == 0x7F) return base::fail(kInvalidPath);
        if (c == 0xC2 && i + 1 < relative.size()) {
            unsigned char d = static_cast<unsigned char>(relative[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return base::fail(kInvalidPath);
        }
        if (std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return base::fail(kInvalidPath);
    }
    std::vector<std::string> pieces;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = relative.find('/', i);
        pieces.push_back(relative.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    if (pieces.size() > 8) return base::fail("Hidden/escaping/ambiguous paths unsupported");
    for (auto& p : pieces)
        if (p.empty() || p.front() == '.' || p.back() == ' ' || p.back() == '.' || file_text::utf16_units(p) > 255)
            return base::fail("Hidden/escaping/ambiguous paths unsupported");
    const std::string& last = pieces.back();
    auto dot = last.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : base::text::ascii_lower(last.substr(dot + 1));
    static const char* allowed[] = {"txt", "md", "csv", "json", "pdf", "png", "jpg", "jpeg"};
    bool ok = false;
    for (auto* a : allowed) ok = ok || ext == a;
    if (dot == std::string::npos || !ok) return base::fail("Only bounded txt/md/csv/json/pdf/png/jpg/jpeg data files");
    return {};
}

std::string parent_of(const std::string& relative) {
    auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

}  // namespace

Result<Prepared> Prepared::prepare(const std::string& host_root, const std::string& folder,
                                   const std::string& relative, const std::optional<std::string>& archive_id,
                                   const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    if (folder != "documents" && folder != "downloads") return base::fail("Host Documents/Downloads only");
    TRY(validate_path(relative));
    TRY(check(cancel, deadline));
    std::string id = archive_id ? *archive_id : file_text::new_uuid_v4();
    if (!file_text::is_canonical_uuid(id)) return base::fail("Canonical archive UUID required");
    auto [scope, content] = TRY(platform::Scope::prepare(host_root, relative, id, archive_id.has_value(), cancel, deadline));
    Prepared p;
    p.scope_.emplace(std::move(scope));
    p.host_root_ = host_root;
    p.relative_ = relative;
    p.folder_ = folder;
    p.archive_id_ = id;
    p.content_ = std::move(content);
    p.restore_ = archive_id.has_value();
    p.expiry_ = file_text::now() + std::chrono::seconds(60);
    return p;
}

std::string Prepared::artifact() const {
    return file_text::join(file_text::join(host_root_, parent_of(relative_)), std::string(kArchivePrefix) + archive_id_);
}

nlohmann::json Prepared::summary() const {
    std::string dir = artifact();
    nlohmann::json j = nlohmann::json::object();
    j["operation"] = restore_ ? "restore_selected_file" : "quarantine_selected_file";
    j["folder"] = folder_;
    j["relativePath"] = relative_;
    j["originalPath"] = file_text::join(host_root_, relative_);
    j["originalIdentity"] = scope_ ? scope_->identity_summary() : nlohmann::json(nullptr);
    j["archiveId"] = archive_id_;
    j["archiveDirectory"] = dir;
    j["payloadPath"] = file_text::join(dir, "payload");
    j["snapshotPath"] = file_text::join(dir, "original.snapshot");
    j["manifestPath"] = file_text::join(dir, "manifest.json");
    j["sha256"] = hash(content_);
    j["bytes"] = content_.size();
    j["permanentDelete"] = false;
    j["warning"] = kWarning;
    return j;
}

Result<nlohmann::json> Prepared::execute(const file_text::CancelFlag& cancel, file_text::Deadline deadline) && {
    Prepared self = std::move(*this);
    file_text::Deadline effective = std::min(self.expiry_, deadline);
    TRY(check(cancel, effective));
    std::string dir = self.artifact();
    nlohmann::json recovery = self.summary();
    auto moved = self.scope_->execute(self.content_, self.restore_, cancel, effective);
    if (!moved)
        return base::fail("File movement/artifacts may be partial or uncertain. Original: " +
                          file_text::join(self.host_root_, self.relative_) + "; archive: " + dir + "; snapshot: " +
                          file_text::join(dir, "original.snapshot") + "; manifest: " +
                          file_text::join(dir, "manifest.json") + ". Preserve all paths; no retry/rollback. " +
                          moved.error());
    nlohmann::json r = nlohmann::json::object();
    r["accepted"] = true;
    r["moved"] = true;
    r["restored"] = self.restore_;
    r["permanentDelete"] = false;
    r["recovery"] = std::move(recovery);
    r["automaticRetry"] = false;
    return r;
}

}  // namespace native_file_quarantine
