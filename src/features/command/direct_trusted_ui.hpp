#pragma once
// The direct command run's own caller check: only the main window showing the
// application page, served by the window shell under one of its three
// front-end origins, may run a command.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace native_direct_trusted_ui {

inline constexpr std::string_view kCannotVerify = "Cannot verify command caller";
inline constexpr std::string_view kRequiresMainPage = "Run command requires the main Tavlinor application page";
inline constexpr std::string_view kOriginNotAuthorized = "Run command caller origin is not authorized";

Status check_command_caller(std::string_view label, std::string_view origin, std::string_view path,
                            bool has_credentials);

// The check from the window's label and current URL (nullopt when the URL
// could not be read).
Status check_caller_url(std::string_view label, const std::optional<std::string>& url);

}  // namespace native_direct_trusted_ui
