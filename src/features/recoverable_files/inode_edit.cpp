#include "features/recoverable_files/inode_edit.hpp"

namespace native_inode_edit {

namespace {

constexpr const char* kWarning =
    "Separate non-atomic content edit of the same opened object, not preserved replacement. On approval, result "
    "paths/hashes or failure diagnostics return to this run's active model provider, including a configured API "
    "provider. Other readers can observe partial bytes. Failure/cancellation can leave changed partial content. "
    "Original-content backup is not a metadata clone. Timestamps or permissions may change due to OS semantics; "
    "special modes are refused and supported metadata rechecked, not unconditionally restored. Close other editors or "
    "stop their saves first. Concurrent same-object writers can race, overwrite or be overwritten despite "
    "revalidation; no atomic compare-and-swap. No automatic retry/rollback or permission changes. Restore requires a "
    "new exact current-state review and approval.";

constexpr const char* kBadPath = "Unsupported exact text path or turn";

std::size_t count_overlapping(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

Result<Prepared> Prepared::prepare(const std::string& host, const std::string& relative, std::string_view turn,
                                   const std::string& expected_sha256, const std::string& old_text,
                                   const std::string& new_text, const file_text::CancelFlag& cancel,
                                   file_text::Deadline deadline) {
    if (turn.empty() || turn.size() > 128 || relative.empty() || relative.size() > 1024 ||
        relative.find_first_of(std::string_view(":\\\0", 3)) != std::string::npos)
        return base::fail(kBadPath);
    std::size_t i = 0;
    for (;;) {
        std::size_t j = relative.find('/', i);
        std::string_view piece = std::string_view(relative).substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (piece.empty() || piece.front() == '.') return base::fail(kBadPath);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    std::string last = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
    auto dot = last.rfind('.');
    std::string ext = dot == std::string::npos ? "" : last.substr(dot + 1);
    if (!(ext == "md" || ext == "json" || ext == "txt" || ext == "csv")) return base::fail(kBadPath);
    bool hex = expected_sha256.size() == 64;
    for (char c : expected_sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex || old_text.empty() || old_text.size() > steps::kMaxContent || new_text.size() > steps::kMaxContent)
        return base::fail("Invalid exact edit bounds/hash");
    std::string label = file_text::new_uuid_v4();
    auto [scope, content] = TRY(platform::Scope::prepare(host, relative, label, cancel, deadline));
    if (hash(content) != expected_sha256) return base::fail("Original hash changed");
    if (!file_text::valid_utf8(content)) return base::fail("Source is not UTF-8");
    if (count_overlapping(content, old_text) != 1) return base::fail("Expected exactly one old-text match");
    std::size_t p = content.find(old_text);
    std::string replacement = content.substr(0, p) + new_text + content.substr(p + old_text.size());
    TRY(steps::Plan::make(content, replacement));
    Prepared r(std::move(scope));
    r.turn_ = std::string(turn);
    r.target_ = file_text::join(host, relative);
    r.backup_ = file_text::join(r.target_.substr(0, r.target_.rfind('/')), std::string(kBackupPrefix) + label);
    r.original_ = std::move(content);
    r.replacement_ = std::move(replacement);
    return r;
}

nlohmann::json Prepared::summary() const {
    nlohmann::json j = nlohmann::json::object();
    j["candidate"] = replacement_;
    j["candidateSha256"] = hash(replacement_);
    j["contentBackup"] = file_text::join(backup_, "original.snapshot");
    j["journal"] = file_text::join(backup_, "journal.jsonl");
    j["original"] = original_;
    j["originalIdentity"] = scope_.identity_summary();
    j["originalSha256"] = hash(original_);
    j["recoveryPlan"] = file_text::join(backup_, "plan.json");
    j["source"] = target_;
    j["tool"] = "workspace_edit_original_content";
    j["warning"] = kWarning;
    return j;
}

Result<nlohmann::json> Prepared::execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                         file_text::Deadline deadline) && {
    Prepared self = std::move(*this);
    if (turn != self.turn_) return base::fail("Wrong content-edit approval turn");
    if (file_text::cancelled_or_expired(cancel, deadline)) return base::fail(kCancelled);
    auto outcome = std::move(self.scope_).execute(self.replacement_, cancel, deadline);
    if (auto* f = std::get_if<steps::Failure>(&outcome))
        return base::fail(std::string("Content edit ") + steps::phase_name(f->phase) + "; mutation may have occurred=" +
                          (f->mutation_possible ? "true" : "false") +
                          "; acknowledged written bytes=" + std::to_string(f->written) + "; preserve source " +
                          self.target_ + " and backup directory " + self.backup_ + ". No retry or rollback. " +
                          f->message);
    nlohmann::ordered_json j;
    j["contentBackup"] = file_text::join(self.backup_, "original.snapshot");
    j["contentVerified"] = true;
    j["restoreAuthorized"] = false;
    j["sha256"] = hash(self.replacement_);
    j["source"] = self.target_;
    return nlohmann::json(j);
}

}  // namespace native_inode_edit
