#include "features/workspace_files/api/created_file_reveal_platform.hpp"

#include "features/workspace_files/api/file_text.hpp"
#include "platform/file_manager/file_manager.hpp"

namespace native_created_file_reveal_platform {

Status reveal(std::string_view path, const Recheck& recheck) {
    TRY(recheck());
    if (path.empty() || path.front() != '/') return base::fail(std::string(kAbsoluteRequired));
    if (!file_text::valid_utf8(path)) return base::fail(std::string(kNonUnicode));
    if (path.find('\0') != std::string_view::npos) return base::fail(std::string(kInvalidPath));
    TRY(recheck());
    const std::string uri = platform::file_manager::file_uri(path);
    if (uri.empty()) return base::fail(std::string(kUrlFailed));
    auto shower = platform::file_manager::current();
    if (!shower) return base::fail(std::string(kUnavailable));
    TRY(recheck());
    if (!shower->show_item(uri)) return base::fail(std::string(kUnavailable));
    // The request is submitted; a failing re-check now still reports it.
    TRY(recheck());
    return base::ok();
}

}  // namespace native_created_file_reveal_platform
