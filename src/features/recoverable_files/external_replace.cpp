#include "features/recoverable_files/external_replace.hpp"

#include "features/recoverable_files/api/edit_plan.hpp"
#include "features/workspace_files/api/external_read.hpp"

namespace native_external_replace {

namespace {

constexpr const char* kWarning =
    "Windows requires already-authorized full security-metadata inspection, including SACL and resource attributes; "
    "unavailable access or mismatching inherited metadata is rejected without privilege elevation. Creation time is "
    "preserved, but access/modification timestamps are not. The displaced original retains its own metadata. On "
    "Windows this is a two-step rename, not atomic exchange: the target can be temporarily absent, and a failure can "
    "leave it absent until manual recovery. Replace this file in place and permanently keep both the approved "
    "original snapshot and actual displaced file, plus a recovery journal. No automatic cleanup, rollback or retry. "
    "Other same-user writers can race or continue changing the displaced inode; this is not strict compare-and-swap "
    "or atomic path containment. Detected changes/cancellation after effects produce an uncertain outcome requiring "
    "inspection. Use edit-copy instead if a new file is sufficient.";

bool lower_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

Result<ReplaceArgs> arguments(const nlohmann::json& args) {
    if (!args.is_object()) return base::fail("Expected replacement object");
    static const char* keys[] = {"folder", "path", "expected_sha256", "old_text", "new_text"};
    bool exact = args.size() == 5;
    for (auto* k : keys) exact = exact && args.contains(k);
    if (!exact) return base::fail("Only folder,path,expected_sha256,old_text,new_text are accepted");
    for (auto* k : keys)
        if (!args[k].is_string()) return base::fail("Replacement arguments must be strings");
    nlohmann::json fp = nlohmann::json::object();
    fp["folder"] = args["folder"];
    fp["path"] = args["path"];
    TRY(native_external_read::arguments(fp));
    ReplaceArgs a{args["folder"], args["path"], args["expected_sha256"], args["old_text"], args["new_text"]};
    if (!lower_hex64(a.expected_sha256) || a.old_text.empty() || a.old_text.size() > kMaxText ||
        a.new_text.size() > kMaxText)
        return base::fail("Invalid exact replacement hash/text bounds");
    return a;
}

Result<PreparedReplace> PreparedReplace::prepare(const std::string& host, std::string_view turn,
                                                 const nlohmann::json& args, const file_text::CancelFlag& cancel,
                                                 file_text::Deadline deadline) {
    if (turn.empty() || turn.size() > 128) return base::fail("Invalid host turn");
    TRY(check(cancel, deadline));
    auto a = TRY(arguments(args));
    auto [scope, original] = TRY(platform::Scope::prepare(host, a.path, cancel, deadline));
    if (hash(original) != a.expected_sha256) return base::fail("Source hash changed; reread and review again");
    std::string plan_scope = file_text::new_uuid_v4();
    auto plan = native_edit_plan::ExactEditPlan::prepare(plan_scope, original, a.old_text, a.new_text);
    if (!plan) return base::fail(std::string("Exact edit rejected: ") + native_edit_plan::to_string(plan.error()));
    auto candidate = std::move(*plan).into_candidate(plan_scope, original);
    if (!candidate) return base::fail(std::string("Exact edit changed: ") + native_edit_plan::to_string(candidate.error()));
    if (candidate->size() > kMaxText) return base::fail("Replacement exceeds 16 KiB");
    if (!file_text::valid_utf8(*candidate)) return base::fail("Invalid UTF8 replacement");
    if (!file_text::all_text_chars(*candidate)) return base::fail("Binary replacement denied");
    PreparedReplace p(std::move(scope));
    p.turn_ = std::string(turn);
    p.folder_ = a.folder;
    p.path_ = a.path;
    p.original_ = std::move(original);
    p.replacement_ = std::move(*candidate);
    p.host_ = host;
    p.operation_ = file_text::join(file_text::join(host, parent_of(a.path)),
                                   std::string(kOperationPrefix) + file_text::new_uuid_v4());
    return p;
}

nlohmann::json PreparedReplace::approval_summary() const {
    nlohmann::json artifacts = nlohmann::json::object();
    artifacts["directory"] = operation_;
    artifacts["displacedFile"] = file_text::join(operation_, "replacement.stage");
    artifacts["editedStage"] = nullptr;
    artifacts["journal"] = file_text::join(operation_, "journal.jsonl");
    artifacts["originalSnapshot"] = file_text::join(operation_, "original.snapshot");
    auto leaf = path_.substr(path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/') + 1);
    nlohmann::json j = nlohmann::json::object();
    j["artifacts"] = artifacts;
    j["folder"] = folder_;
    j["original"] = original_;
    j["originalSha256"] = hash(original_);
    j["path"] = path_;
    j["replacement"] = replacement_;
    j["replacementSha256"] = hash(replacement_);
    j["selectedFile"] = file_text::join(parent_of(operation_), leaf);
    j["tool"] = "workspace_replace_preserved";
    j["warning"] = kWarning;
    return j;
}

Result<nlohmann::json> PreparedReplace::execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                                file_text::Deadline deadline) && {
    PreparedReplace self = std::move(*this);
    if (turn != self.turn_) return base::fail("Replacement approval belongs to another turn");
    TRY(check(cancel, deadline));
    TRY(std::move(self.scope_).execute_hooks(self.original_, self.replacement_, self.operation_, cancel, deadline));
    nlohmann::json j = nlohmann::json::object();
    j["displacedFile"] = file_text::join(self.operation_, "replacement.stage");
    j["folder"] = self.folder_;
    j["journal"] = file_text::join(self.operation_, "journal.jsonl");
    j["notice"] =
        "Both backups preserved. Not a strict filesystem CAS; inspect artifacts if other writers were active. No "
        "further authority.";
    j["originalSnapshot"] = file_text::join(self.operation_, "original.snapshot");
    j["path"] = self.path_;
    j["replaced"] = true;
    j["sha256"] = hash(self.replacement_);
    j["tool"] = "workspace_replace_preserved";
    return j;
}

}  // namespace native_external_replace
