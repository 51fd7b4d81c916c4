#pragma once
// Addresses of outside services. Every client asks here for the base URL of
// its service; the production address is the caller's default, and the
// environment variable TAVLINOR_ENDPOINTS may name a JSON file that maps
// service names to other base URLs (for example fakes on 127.0.0.1).
// TAVLINOR_EXTRA_CA may name a PEM file of roots trusted in addition to the
// system's. Plain http is accepted only for loopback hosts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::endpoints {

// Service names used by clients.
inline constexpr std::string_view kOpenAi = "openai";
inline constexpr std::string_view kOpenAiDefault = "https://api.openai.com";

// The base URL (no trailing slash) of `service`: the override when the
// endpoints file names the service, else `production`. Fails when the file
// cannot be read or parsed, or names a URL that is neither https nor http on
// a loopback host.
Result<std::string> base_url(std::string_view service, std::string_view production);

// The extra trusted roots file, when TAVLINOR_EXTRA_CA names one.
std::optional<std::filesystem::path> extra_ca_file();

// True for http(s) URLs whose host is 127.0.0.1, [::1] or localhost.
bool is_loopback_url(std::string_view url);

}  // namespace platform::endpoints
