#pragma once
// The one operating-system request that shows a file selected in the file
// manager, guarded by a re-check that runs before and after every step that
// leads to it. Used by both reveal tools.

#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace native_created_file_reveal_platform {

inline constexpr std::string_view kAbsoluteRequired = "Absolute receipt path required";
inline constexpr std::string_view kNonUnicode = "Non-Unicode result path unsupported";
inline constexpr std::string_view kInvalidPath = "Invalid result path";
inline constexpr std::string_view kUrlFailed = "File URL construction failed";
inline constexpr std::string_view kUnavailable = "Finder request unavailable";

using Recheck = std::function<Status()>;

// Submits the request once; its visible outcome is not observed.
Status reveal(std::string_view path, const Recheck& recheck);

}  // namespace native_created_file_reveal_platform
