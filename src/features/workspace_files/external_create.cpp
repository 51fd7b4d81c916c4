#include "features/workspace_files/api/external_create.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace native_external_create {

namespace {

constexpr std::string_view kInvalidPath = "Invalid relative text path";
constexpr std::string_view kAmbiguousPath = "Hidden, ambiguous or escaping paths are unsupported";
constexpr std::string_view kWrongExtension = "Only txt/md/csv/json creation supported";
constexpr std::string_view kNotPlainText = "Content must be plain text, at most 16 KiB";
constexpr std::string_view kWarning =
    "Create this new file only. Existing files/directories are never replaced. No new parent directories, deletion "
    "or retries. Cancellation or I/O failure after creation may leave an empty/partial file. On Unix the approved "
    "directory handle is pinned, but concurrent renames can make the final location uncertain; such changes are "
    "reported, not retried.";
constexpr std::string_view kNotice =
    "Created once and file contents flushed. No further permission. Directory durability is platform-dependent; "
    "concurrent Unix renames are not an atomic path-containment guarantee.";

// Every character at least U+0020 and outside U+007F..U+009F (malformed bytes refused too).
bool path_chars(std::string_view path) {
    for (std::size_t i = 0; i < path.size();) {
        auto d = base::utf8::decode(path, i);
        if (!d.ok) return false;
        if (d.code < 0x20 || (d.code >= 0x7F && d.code <= 0x9F)) return false;
        i += d.length;
    }
    return path.find_first_of("<>\"*:?\\|") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

}  // namespace

Status validate_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath || !path_chars(path)) return base::fail(std::string(kInvalidPath));
    auto segments = split(path);
    if (segments.size() > kMaxSegments) return base::fail(std::string(kAmbiguousPath));
    for (auto segment : segments)
        if (segment.empty() || segment.front() == '.' || segment.back() == ' ' || segment.back() == '.' ||
            file_text::utf16_units(segment) > kMaxSegmentUnits)
            return base::fail(std::string(kAmbiguousPath));
    std::string_view leaf = segments.back();
    auto dot = leaf.rfind('.');
    if (dot == std::string_view::npos) return base::fail(std::string(kWrongExtension));
    std::string ext = base::text::ascii_lower(leaf.substr(dot + 1));
    if (ext != "md" && ext != "txt" && ext != "csv" && ext != "json") return base::fail(std::string(kWrongExtension));
    return base::ok();
}

Result<Arguments> arguments(const nlohmann::json& args) {
    if (!args.is_object()) return base::fail("workspace_create arguments must be an object");
    if (args.size() != 3 || !args.contains("folder") || !args.contains("path") || !args.contains("content"))
        return base::fail("workspace_create accepts only folder,path,content");
    const auto& folder = args["folder"];
    if (!folder.is_string()) return base::fail("Invalid folder");
    const auto& word = folder.get_ref<const std::string&>();
    if (word != "documents" && word != "downloads") return base::fail("Only Documents/Downloads are supported");
    const auto& path = args["path"];
    if (!path.is_string()) return base::fail("Invalid path");
    TRY(validate_path(path.get_ref<const std::string&>()));
    const auto& content = args["content"];
    if (!content.is_string()) return base::fail("Content must be UTF-8 text");
    const auto& text = content.get_ref<const std::string&>();
    if (text.size() > kMaxContent || !file_text::all_text_chars(text)) return base::fail(std::string(kNotPlainText));
    return Arguments{word, path.get_ref<const std::string&>(), text};
}

Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    if (cancel.load()) return base::fail("Create cancelled");
    if (file_text::expired(deadline)) return base::fail("Create deadline exceeded");
    return base::ok();
}

std::string uncertain(std::string_view message) {
    std::string out(kUncertainPrefix);
    out += message;
    return out;
}

Result<PreparedCreate> PreparedCreate::prepare(const std::string& host_path, std::string_view turn,
                                               const nlohmann::json& args) {
    if (turn.empty() || turn.size() > kMaxTurn) return base::fail("Invalid host turn");
    auto parsed = TRY(arguments(args));
    auto scope = TRY(platform::Scope::prepare(host_path, parsed.path));
    PreparedCreate prepared(std::move(scope));
    prepared.turn_ = turn;
    prepared.folder_ = parsed.folder;
    prepared.path_ = parsed.path;
    prepared.content_ = parsed.content;
    prepared.sha256_ = file_text::sha256_hex(prepared.content_);
    prepared.selected_file_ = file_text::join(host_path, prepared.path_);
    if (!file_text::valid_utf8(prepared.selected_file_)) return base::fail("Non-Unicode host path unsupported");
    return prepared;
}

nlohmann::json PreparedCreate::approval_summary() const {
    nlohmann::json summary = nlohmann::json::object();  // keys in byte order
    summary["tool"] = "workspace_create";
    summary["folder"] = folder_;
    summary["path"] = path_;
    summary["selectedFile"] = selected_file_;
    summary["content"] = content_;
    summary["bytes"] = content_.size();
    summary["sha256"] = sha256_;
    summary["warning"] = kWarning;
    return summary;
}

Result<std::pair<nlohmann::json, CreatedReceipt>> PreparedCreate::execute_retained(
    std::string_view turn, const file_text::CancelFlag& cancel, file_text::Deadline deadline) && {
    PreparedCreate self = std::move(*this);  // consumed whatever the outcome
    if (turn != self.turn_) return base::fail("Create approval belongs to another turn");
    TRY(check(cancel, deadline));
    auto retained = TRY(platform::Scope::create_retained(std::move(self.scope_), self.content_, cancel, deadline));
    nlohmann::json result = nlohmann::json::object();
    result["tool"] = "workspace_create";
    result["folder"] = self.folder_;
    result["path"] = self.path_;
    result["bytes"] = self.content_.size();
    result["sha256"] = self.sha256_;
    result["created"] = true;
    result["overwrite"] = false;
    result["notice"] = kNotice;
    CreatedReceipt receipt(std::move(retained), self.turn_, self.selected_file_, self.sha256_, self.content_.size());
    if (auto verified = receipt.verify(turn, cancel, deadline); !verified) return base::fail(uncertain(verified.error()));
    return std::pair<nlohmann::json, CreatedReceipt>(std::move(result), std::move(receipt));
}

Status CreatedReceipt::verify(std::string_view turn, const file_text::CancelFlag& cancel,
                              file_text::Deadline deadline) const {
    if (turn != turn_) return base::fail("Created result belongs to another run");
    TRY(check(cancel, deadline));
    TRY(retained_.verify(sha256_, bytes_));
    return check(cancel, deadline);
}

}  // namespace native_external_create
