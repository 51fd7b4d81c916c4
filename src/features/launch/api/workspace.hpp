#pragma once
// The private folder every run works in: "native-agent-workspace" directly
// under the vault folder, a real directory closed to group and others. It is
// created when missing and never repaired.

#include <filesystem>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_agent {

inline constexpr const char* kWorkspaceFolder = "native-agent-workspace";
inline constexpr const char* kCannotCreateWorkspace = "Cannot create private native workspace: ";
inline constexpr const char* kWorkspaceNotDirectory = "Native workspace must be a real private directory";
inline constexpr const char* kWorkspaceNotPrivate = "Native workspace must have private 0700 permissions";

// The canonical absolute path of the workspace folder, or why it is unusable.
Result<std::filesystem::path> workspace(const types::StoragePaths& paths);

}  // namespace native_agent
