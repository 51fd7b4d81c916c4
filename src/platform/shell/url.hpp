#pragma once
// The origin of a page address, as the shell's caller checks compare it. The
// address itself is read by the one URL parser (base/url.hpp).

#include <string>
#include <string_view>

#include "base/url.hpp"

namespace platform::shell::url {

// The origin serialisation: "scheme://host[:port]" for http(s)/ws(s)/ftp,
// "<asset scheme>://localhost" for the shell's own asset origin, otherwise "null".
std::string origin(const base::url::Url& url, std::string_view asset_scheme);

}  // namespace platform::shell::url
