#pragma once
// What the system prompt says about the managed browser: the active managed
// browser's profile, or an error when none is active.

#include <string>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_agent_browser {

inline constexpr const char* kNoManagedBrowser = "No managed browser is active";

// This build starts no managed browser, so none is ever active.
Result<std::string> native_browser_profile(const types::StoragePaths& paths);

}  // namespace native_agent_browser
