#include "features/workspace_files/api/existing_file_reveal_choice.hpp"

#include <string>
#include <string_view>

namespace native_existing_file_reveal {

namespace {
// U+0000..U+001F, U+007F and U+0080..U+009F (the latter encoded C2 80..C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}
}  // namespace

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
