#include "platform/shell/url.hpp"

#include <vector>

namespace platform::shell::url {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_dot_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." segments of an absolute path.
std::string normalize_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 1;  // skip the leading '/'
    bool trailing_slash = false;
    while (i <= path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        std::string_view seg = path.substr(i, next - i);
        bool last = next == path.size();
        if (is_dot_dot(seg)) {
            if (!out.empty()) out.pop_back();
            trailing_slash = true;
        } else if (is_dot(seg)) {
            trailing_slash = true;
        } else {
            out.emplace_back(seg);
            trailing_slash = false;
        }
        if (last) break;
        i = next + 1;
    }
    std::string result;
    for (auto& s : out) {
        result += '/';
        result += s;
    }
    if (trailing_slash || result.empty()) result += "/";
    return result;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<Url> parse(std::string_view text) {
    // Leading and trailing C0 controls and spaces are ignored; tabs and newlines inside are dropped.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string s;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    Url u;
    auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        u.scheme += lower(c);
    }
    bool special = is_special_scheme(u.scheme);
    std::string rest = s.substr(colon + 1);
    if (special)
        for (auto& c : rest)
            if (c == '\\') c = '/';

    // Fragment and query come off the end first.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        u.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    if (auto q = rest.find('?'); q != std::string::npos) {
        u.query = rest.substr(q + 1);
        rest.erase(q);
    }

    std::string path;
    bool has_slashes = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
    if (special && u.scheme != "file") {
        // Special schemes always carry an authority, however many slashes precede it.
        std::size_t i = 0;
        while (i < rest.size() && rest[i] == '/') ++i;
        rest.erase(0, i);
        u.has_authority = true;
    } else if (has_slashes) {
        rest.erase(0, 2);
        u.has_authority = true;
    }
    if (u.has_authority) {
        std::size_t end = rest.find('/');
        std::string authority = rest.substr(0, end);
        path = end == std::string::npos ? std::string() : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string::npos) {
            std::string userinfo = authority.substr(0, at);
            authority.erase(0, at + 1);
            if (auto c = userinfo.find(':'); c != std::string::npos) {
                u.username = userinfo.substr(0, c);
                u.password = userinfo.substr(c + 1);
                if (u.password->empty()) u.password.reset();
            } else {
                u.username = userinfo;
            }
        }
        std::string hostport = authority;
        std::size_t port_colon = std::string::npos;
        if (!hostport.empty() && hostport[0] == '[') {
            auto close = hostport.find(']');
            if (close == std::string::npos) return std::nullopt;
            if (close + 1 < hostport.size()) {
                if (hostport[close + 1] != ':') return std::nullopt;
                port_colon = close + 1;
            }
        } else {
            port_colon = hostport.rfind(':');
        }
        std::string host = port_colon == std::string::npos ? hostport : hostport.substr(0, port_colon);
        if (port_colon != std::string::npos) {
            std::string digits = hostport.substr(port_colon + 1);
            if (!digits.empty()) {
                long port = 0;
                for (char c : digits) {
                    if (c < '0' || c > '9') return std::nullopt;
                    port = port * 10 + (c - '0');
                    if (port > 65535) return std::nullopt;
                }
                if (default_port(u.scheme) != static_cast<int>(port)) u.port = static_cast<int>(port);
            }
        }
        if (special) {
            if (host.empty() && u.scheme != "file") return std::nullopt;
            for (auto& c : host) c = lower(c);
            for (char c : host)
                if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '^' || c == '|') return std::nullopt;
        }
        u.host = host;
        if (path.empty() && special) path.push_back('/');
    } else {
        path = rest;
    }
    u.path = !path.empty() && path[0] == '/' ? normalize_path(path) : path;
    return u;
}

std::string origin(const Url& u, std::string_view asset_scheme) {
    if (u.scheme == asset_scheme && u.has_authority && u.host == "localhost" && !u.port)
    {
        std::string out(asset_scheme);
        out.append("://localhost");
        return out;
    }
    if (u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss" || u.scheme == "ftp") {
        std::string out = u.scheme;
        out.append("://").append(u.host);
        if (u.port) out.append(":").append(std::to_string(*u.port));
        return out;
    }
    return "null";
}

}  // namespace platform::shell::url
