#pragma once
// The one URL parser, in the manner of the WHATWG URL Standard, used wherever
// an address is checked or fetched (the shell's caller checks, the web tools):
// the scheme and a domain host are lowercased, a domain goes through IDNA
// (UTS #46, non-transitional, as browsers do) so a non-ASCII name becomes its
// xn-- form, IPv4 hosts in any accepted form (shortened, octal, hexadecimal)
// become dotted decimal, IPv6 hosts are written compressed, a default port is
// dropped, and paths, queries and fragments are percent-encoded as a browser
// would.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::url {

struct Url {
    std::string scheme;                 // lowercased, without ":"
    // Absent host: the URL has no authority (a "mailto:" or "about:" URL).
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

bool is_special_scheme(std::string_view scheme);

// The ASCII form of a domain (UTS #46 non-transitional processing without the
// DNS length and hyphen checks, as the URL rules use it); nothing when the
// name cannot be converted.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// application/x-www-form-urlencoded byte serialisation of one name or value.
std::string form_encode(std::string_view bytes);
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::pair<std::string, std::string>> form_parse(std::string_view query);

}  // namespace base::url
