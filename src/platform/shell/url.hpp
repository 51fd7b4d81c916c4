#pragma once
// The parts of a URL that the shell's caller checks need, parsed the way web
// engines do (scheme and special-scheme host lower-cased, default ports
// dropped, dot segments resolved) and the origin serialised.

#include <optional>
#include <string>
#include <string_view>

namespace platform::shell::url {

struct Url {
    std::string scheme;       // lower case
    bool has_authority = false;
    std::string username;
    std::optional<std::string> password;
    std::string host;         // lower case for special schemes
    std::optional<int> port;  // none when absent or the scheme's default
    std::string path;         // without query and fragment
    std::string query;        // without '?'
    std::string fragment;     // without '#'
};

// nullopt when the text is not a URL.
std::optional<Url> parse(std::string_view text);

bool is_special_scheme(std::string_view scheme);

// The origin serialisation: "scheme://host[:port]" for http(s)/ws(s)/ftp,
// "<asset scheme>://localhost" for the shell's own asset origin, otherwise "null".
std::string origin(const Url& url, std::string_view asset_scheme);

}  // namespace platform::shell::url
