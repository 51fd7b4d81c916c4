#pragma once
// AppleScript runs, the user's browser, and opening web addresses in it.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "features/shell/browser_info.hpp"

namespace os {

inline constexpr std::string_view kAppleScriptFailed = "AppleScript execution failed.";
inline constexpr std::string_view kAppleScriptTimedOut = "AppleScript did not finish in time.";
inline constexpr std::string_view kAppleScriptTooMuchOutput = "AppleScript wrote too much output.";
inline constexpr std::string_view kNoBrowserName = "Failed to determine the default browser name.";

// Runs one AppleScript program; its trimmed output, or a readable error.
Result<std::string> run_osascript(std::string_view script);

// Reads "<id>\n<name>" into a browser record with its family.
Result<types::BrowserInfo> browser_info_from_output(std::string_view output);

// The default browser when its family is known, else the frontmost
// application when it is one, else "Unknown browser"; cached for 15 seconds.
types::BrowserInfo current_browser_info();

// Hands a web address to the default browser without raising it.
Status open_url_in_default_browser(std::string_view url);

// Decodes bytes as UTF-8 (invalid sequences become U+FFFD) and trims white space.
std::string decode_trimmed(std::string_view bytes);

// Tests: forget the cached answer.
void reset_browser_cache_for_testing();

}  // namespace os
