#pragma once
// A URL parser in the manner of the WHATWG URL Standard, for the URLs the web
// tools accept and produce: the scheme and a domain host are lowercased, IPv4
// hosts in any accepted form (shortened, octal, hexadecimal) become dotted
// decimal, IPv6 hosts are written compressed, a default port is dropped, and
// paths, queries and fragments are percent-encoded as a browser would.
// Non-ASCII domain names are not converted to punycode; such URLs are refused.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web_url {

struct Url {
    std::string scheme;                 // lowercased, without ":"
    std::string username;               // percent-encoded
    std::optional<std::string> password;
    std::optional<std::string> host;    // serialised host; IPv6 in brackets
    std::optional<unsigned> port;       // absent when it is the scheme's default
    std::string path;                   // serialised path (or the opaque path)
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;  // without "#"; an empty one is present

    bool special() const;
    // The explicit port, else the scheme's default (absent for unknown schemes).
    std::optional<unsigned> effective_port() const;
    std::string serialize() const;
    // The serialisation without query and fragment.
    std::string serialize_without_query() const;
};

// Parses an absolute URL; nothing when it is not one.
std::optional<Url> parse(std::string_view input);

// application/x-www-form-urlencoded byte serialisation of one name or value.
std::string form_encode(std::string_view bytes);
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::pair<std::string, std::string>> form_parse(std::string_view query);

}  // namespace web_url
