#pragma once
// The user's Documents and Downloads folders, as the desktop names them: the
// XDG user-dirs file ($XDG_CONFIG_HOME/user-dirs.dirs, entries
// XDG_DOCUMENTS_DIR and XDG_DOWNLOAD_DIR), else $HOME/Documents and
// $HOME/Downloads. Resolved at every request; nothing is created.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::fs {

// label: "documents" or "downloads" (exactly); another label is refused.
Result<std::string> user_folder(std::string_view label);

}  // namespace platform::fs
