#include "workspace_files/native_external_read_arguments.hpp"

#include <string_view>

namespace {

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
        ++i;
    }
    return false;
}

// A path below the chosen folder: plain components only.
bool relative_path_ok(std::string_view path) {
    if (path.empty() || path.size() > 1024 || path.front() == '/' || has_control_character(path)) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

namespace native_external_read {

Result<Arguments> arguments(const nlohmann::json& request) {
    if (!request.is_object()) return base::fail("workspace_read arguments must be an object");
    const bool two = request.size() == 2 && request.contains("folder") && request.contains("path");
    const bool five = request.size() == 5 && request.contains("folder") && request.contains("path") &&
                      request.contains("offset") && request.contains("limit") && request.contains("expected_sha256");
    if (!two && !five)
        return base::fail("workspace_read accepts folder,path and optional complete offset,limit,expected_sha256 tuple");
    const auto& folder = request["folder"];
    if (!folder.is_string()) return base::fail("Invalid folder");
    Folder kind;
    if (folder == "documents") {
        kind = Folder::documents;
    } else if (folder == "downloads") {
        kind = Folder::downloads;
    } else {
        return base::fail("Only host Documents/Downloads folders are supported");
    }
    const auto& path = request["path"];
    if (!path.is_string() || !relative_path_ok(path.get_ref<const std::string&>()))
        return base::fail("Invalid relative path");
    return Arguments{kind, path.get<std::string>()};
}

}  // namespace native_external_read

namespace native_existing_file_reveal {

Status choice(const nlohmann::json& value) {
    if (!value.is_object()) return base::fail("Local choice required");
    if (value.size() != 2) return base::fail("Exact folder/path choice required");
    const auto folder = value.find("folder");
    if (folder == value.end() || !folder->is_string()) return base::fail("Folder required");
    const auto path = value.find("path");
    if (path == value.end() || !path->is_string()) return base::fail("Relative path required");
    const auto& text = path->get_ref<const std::string&>();
    if ((*folder != "documents" && *folder != "downloads") || text.empty() || text.size() > 1024 ||
        has_control_character(text))
        return base::fail("Invalid local file choice");
    return base::ok();
}

}  // namespace native_existing_file_reveal
