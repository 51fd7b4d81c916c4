#pragma once
// The main-page caller check: the rule most commands' rows name, applied by
// the dispatcher before the body runs (ipc::Caller::main_page()).

#include <string_view>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent_core {

inline constexpr std::string_view kMainPageRequired = "Native agent requires the main application page";

// The pure decision: label "main", no credentials, path "/app.html", "/app/"
// or "/app", and one of the shell's three asset origins.
Status verify_main_origin(std::string_view label, std::string_view origin, std::string_view path,
                          bool has_credentials);

}  // namespace native_agent_core

namespace native_agent {

inline constexpr std::string_view kCannotVerifyCaller = "Cannot verify native agent caller";

// Accepts only a call from the window "main" showing the application's own main page.
Status verify_main(const platform::shell::WebviewWindow& window);

}  // namespace native_agent
