#include "features/workspace_files/folder_search_tool.hpp"

#include <algorithm>
#include <chrono>

namespace native_folder_search_tool {

namespace {

constexpr const char* kNotObject = "workspace_find arguments must be an object";
constexpr const char* kOnlyKeys = "workspace_find accepts only folder and query";
constexpr const char* kFolderType = "folder must be documents or downloads";
constexpr const char* kFolderWord = "Only host Documents/Downloads folders are supported";
constexpr const char* kQueryType = "query must be a string";
constexpr const char* kQueryRule = "query must be 1..128 UTF-8 bytes without controls";
constexpr const char* kInvalidTurn = "Invalid host turn";
constexpr const char* kOtherTurn = "Folder search approval belongs to another turn";

constexpr const char* kOperation = "file and folder names only; no file contents or writes";
constexpr const char* kWarning =
    "Matching names and paths are untrusted data and will be sent to the selected local model or configured API. "
    "This does not grant access to read or modify any discovered file.";
constexpr const char* kNotice =
    "Names only, not a complete snapshot. Hidden names, symlinks and unsupported entries are excluded. Discovered "
    "paths do not grant read/write permission.";

constexpr std::chrono::seconds kExecutionTime{10};

// The resolver's paths are UTF-8; anything else is shown with its bad bytes replaced.
std::string shown(const std::string& path) {
    if (file_text::valid_utf8(path)) return path;
    return nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
constexpr std::size_t kMaxTurnBytes = 128;

}  // namespace

Result<std::string> folder_argument(const nlohmann::json& args) {
    if (!args.is_object()) return base::fail(kNotObject);
    if (args.size() != 2 || !args.contains("folder") || !args.contains("query")) return base::fail(kOnlyKeys);
    const auto& folder = args["folder"];
    if (!folder.is_string()) return base::fail(kFolderType);
    if (folder != "documents" && folder != "downloads") return base::fail(kFolderWord);
    const auto& query = args["query"];
    if (!query.is_string()) return base::fail(kQueryType);
    if (!native_folder_search::valid_query(query.get_ref<const std::string&>())) return base::fail(kQueryRule);
    return folder.get<std::string>();
}

Result<PreparedSearch> PreparedSearch::prepare(std::string_view host_folder, std::string_view turn,
                                               const nlohmann::json& args) {
    auto folder = TRY(folder_argument(args));
    if (turn.empty() || turn.size() > kMaxTurnBytes) return base::fail(kInvalidTurn);
    PreparedSearch search(TRY(native_folder_search::platform::Scope::prepare_host_selected(host_folder)));
    search.turn_ = turn;
    search.query_ = args["query"].get<std::string>();
    search.folder_ = std::move(folder);
    return search;
}

nlohmann::json PreparedSearch::approval_summary() const {
    return {
        {"tool", "workspace_find"},
        {"folder", folder_},
        {"selectedFolder", shown(scope_.path())},
        {"query", query_},
        {"maxEntries", native_folder_search::kMaxEntries},
        {"maxResults", native_folder_search::kMaxMatches},
        {"maxDepth", native_folder_search::kMaxDepth},
        {"operation", kOperation},
        {"warning", kWarning},
    };
}

Result<nlohmann::json> PreparedSearch::execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                               file_text::Deadline deadline) && {
    auto scope = std::move(scope_);  // the folder closes on every way out
    if (turn != turn_) return base::fail(kOtherTurn);
    deadline = std::min(deadline, file_text::now() + kExecutionTime);
    auto found = TRY(std::move(scope).execute(true, query_, cancel, deadline));
    auto matches = nlohmann::json::array();
    for (const auto& match : found.matches)
        matches.push_back({{"path", match.path}, {"kind", match.directory ? "directory" : "file"}});
    return nlohmann::json{
        {"tool", "workspace_find"},
        {"folder", folder_},
        {"query", query_},
        {"matches", std::move(matches)},
        {"entriesInspected", found.entries_inspected},
        {"truncated", found.truncated},
        {"notice", kNotice},
    };
}

}  // namespace native_folder_search_tool
