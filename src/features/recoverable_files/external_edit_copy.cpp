#include "features/recoverable_files/external_edit_copy.hpp"

#include "features/recoverable_files/api/edit_plan.hpp"
#include "features/workspace_files/api/external_read.hpp"

namespace native_external_edit_copy {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kWarning =
    "Create a NEW edited copy of this approved source snapshot. The original is never changed or deleted, even if it "
    "changes after preview. This is NOT an in-place edit. Existing destinations are never replaced. Cancellation or "
    "I/O failure after creation may leave an empty/partial new file; inspect before retrying.";
constexpr std::string_view kNotice =
    "New edited copy created from the approved snapshot; original was not modified. Source may have changed after "
    "preview. Not an in-place edit or further authorization.";

bool lower_hex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The member, or null when it is absent.
Json member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

}  // namespace

Result<Arguments> arguments(const Json& args) {
    if (!args.is_object()) return base::fail("workspace_edit_copy arguments must be an object");
    static constexpr const char* kKeys[] = {"folder",          "source_path", "destination_path",
                                            "expected_sha256", "old_text",    "new_text"};
    bool all = args.size() == 6;
    for (const char* key : kKeys) all = all && args.contains(key);
    if (!all)
        return base::fail(
            "workspace_edit_copy accepts only folder,source_path,destination_path,expected_sha256,old_text,new_text");
    for (const char* key : kKeys)
        if (!args[key].is_string()) return base::fail("All edit-copy arguments must be strings");
    auto text = [&](const char* key) { return args[key].get<std::string>(); };
    Arguments a{text("folder"),          text("source_path"), text("destination_path"),
                text("expected_sha256"), text("old_text"),    text("new_text")};
    if (a.folder != "documents" && a.folder != "downloads")
        return base::fail("Only host Documents/Downloads are supported");
    if (a.source_path == a.destination_path)
        return base::fail("Edited copy must use a different, new destination; no in-place edit");
    if (!lower_hex64(a.expected_sha256))
        return base::fail("expected_sha256 must be the exact lowercase SHA256 from a previous source read");
    if (a.old_text.empty() || a.old_text.size() > kMaxText || a.new_text.size() > kMaxText)
        return base::fail("Replacement requires one nonempty exact match within 16 KiB");
    TRY(native_external_read::arguments(Json{{"folder", a.folder}, {"path", a.source_path}}));
    TRY(native_external_create::arguments(
        Json{{"folder", a.folder}, {"path", a.destination_path}, {"content", a.new_text}}));
    return a;
}

Result<PreparedEditCopy> PreparedEditCopy::prepare(const std::string& host_path, std::string_view turn,
                                                   const Json& args, const file_text::CancelFlag& cancel,
                                                   file_text::Deadline deadline) {
    auto a = TRY(arguments(args));
    Json read_summary;
    {
        // The read is only a snapshot: it is dropped here, never executed.
        auto read = TRY(native_external_read::PreparedRead::prepare(
            host_path, turn, Json{{"folder", a.folder}, {"path", a.source_path}}, cancel, deadline));
        read_summary = read.approval_summary();
    }
    const Json snapshot = member(read_summary, "content");
    if (!snapshot.is_string()) return base::fail("Missing host source snapshot");
    const Json digest = member(read_summary, "sha256");
    if (!digest.is_string()) return base::fail("Missing host source hash");
    if (digest.get<std::string>() != a.expected_sha256)
        return base::fail("Source version changed; read it again and obtain fresh approval. No files changed.");
    const std::string& original = snapshot.get_ref<const std::string&>();

    const std::string scope = file_text::new_uuid_v4();
    auto plan = native_edit_plan::ExactEditPlan::prepare(scope, original, a.old_text, a.new_text);
    if (!plan) return base::fail(std::string("Exact edit-copy plan rejected: ") + native_edit_plan::to_string(plan.error()));
    auto edited = std::move(*plan).into_candidate(scope, original);
    if (!edited) return base::fail(std::string("Edit-copy snapshot rejected: ") + native_edit_plan::to_string(edited.error()));
    if (!file_text::valid_utf8(*edited)) return base::fail("Replacement must be UTF-8");

    auto create = TRY(native_external_create::PreparedCreate::prepare(
        host_path, turn, Json{{"folder", a.folder}, {"path", a.destination_path}, {"content", *edited}}));
    const Json create_summary = create.approval_summary();

    PreparedEditCopy prepared(std::move(create));
    prepared.turn_ = turn;
    prepared.folder_ = a.folder;
    prepared.source_path_ = a.source_path;
    prepared.destination_path_ = a.destination_path;
    prepared.source_sha256_ = a.expected_sha256;
    Json summary = Json::object();  // keys in byte order
    summary["tool"] = "workspace_edit_copy";
    summary["folder"] = a.folder;
    summary["sourcePath"] = a.source_path;
    summary["destinationPath"] = a.destination_path;
    summary["selectedSource"] = member(read_summary, "selectedFile");
    summary["selectedDestination"] = member(create_summary, "selectedFile");
    summary["sourceSha256"] = prepared.source_sha256_;
    summary["destinationSha256"] = member(create_summary, "sha256");
    summary["original"] = original;
    summary["replacement"] = *edited;
    summary["bytes"] = member(create_summary, "bytes");
    summary["warning"] = kWarning;
    summary["creationSafety"] = member(create_summary, "warning");
    prepared.summary_ = std::move(summary);
    return prepared;
}

Result<Json> PreparedEditCopy::execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                       file_text::Deadline deadline) && {
    PreparedEditCopy self = std::move(*this);  // consumed whatever the outcome
    if (turn != self.turn_) return base::fail("Edit-copy approval belongs to another turn");
    auto created = TRY(std::move(self.create_).execute_retained(turn, cancel, deadline));
    // The receipt is dropped: an edited copy is not offered for reveal. The
    // source is not opened again; the copy came from the approved snapshot.
    const Json& result = created.first;
    Json out = Json::object();
    out["tool"] = "workspace_edit_copy";
    out["folder"] = self.folder_;
    out["source_path"] = self.source_path_;
    out["destination_path"] = self.destination_path_;
    out["source_sha256"] = self.source_sha256_;
    out["sha256"] = member(result, "sha256");
    out["bytes"] = member(result, "bytes");
    out["created"] = true;
    out["source_modified"] = false;
    out["snapshot_based"] = true;
    out["notice"] = kNotice;
    return out;
}

}  // namespace native_external_edit_copy
