#pragma once
// The one folder the user chose as the coding project, kept in
// "native-code-project-v1.json" in the vault as {"path": "<canonical path>"}.
// A folder is accepted only when it is a real folder of the user's own that
// nobody else can change, narrower than the home and system folders, and
// apart from the application's data; every read checks it again, so a stored
// folder that became unsafe or vanished reads as none.

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace native_code_project {

inline constexpr const char* kStoreFile = "native-code-project-v1.json";

inline constexpr const char* kMissing = "That folder does not exist.";
inline constexpr const char* kUnreadable = "That folder cannot be read.";
inline constexpr const char* kNotFolder = "Pick a folder, not a file.";
inline constexpr const char* kNotOwned = "Pick a folder you own.";
inline constexpr const char* kSharedWrite =
    "Other users can write to that folder; pick a folder only you can change.";
inline constexpr const char* kTooBroad = "That folder is too broad. Pick the project's own folder.";
inline constexpr const char* kOwnData = "Tavlinor's own data cannot be a project.";

// The canonical folder, or the first refusal above.
Result<std::filesystem::path> check(const std::filesystem::path& candidate, const std::filesystem::path& vault);
// The stored folder when it still passes the check, or none. Never writes.
std::optional<std::filesystem::path> current(const std::filesystem::path& vault);

}  // namespace native_code_project
