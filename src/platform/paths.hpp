#pragma once
// Where the application keeps its per-user data on this platform.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace platform {

// The bundle identifier names the application's data folder.
inline constexpr std::string_view bundle_identifier = "ai.tavlinor.desktop";

// The per-user data folder of the XDG base-directory rules: $XDG_DATA_HOME when
// it is set to an absolute path, otherwise $HOME/.local/share (the password
// database's home when HOME is unset or relative). Nothing is created.
Result<std::filesystem::path> user_data_dir();

// user_data_dir() joined with the bundle identifier. Nothing is created.
Result<std::filesystem::path> app_data_dir();

}  // namespace platform
