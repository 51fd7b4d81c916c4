#include "features/providers/api/text.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

namespace providers::text {

char32_t next_code_point(std::string_view s, std::size_t& pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    char32_t c = b & (0x7F >> len);
    for (int i = 1; i < len; ++i) {
        auto cb = static_cast<unsigned char>(s[pos + i]);
        if ((cb & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    pos += len;
    return c;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_ascii_space(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t p = start;
        if (!is_unicode_space(next_code_point(s, p))) break;
        start = p;
    }
    std::size_t end = start;
    std::size_t p = start;
    while (p < s.size()) {
        char32_t c = next_code_point(s, p);
        if (!is_unicode_space(c)) end = p;
    }
    return s.substr(start, end - start);
}

static bool payload_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && payload_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && payload_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_blank_ascii(std::string_view s) {
    for (char c : s)
        if (!payload_space(c)) return false;
    return true;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
    return s.substr(0, pos);
}

namespace {
std::string reader_message(const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest
    // names the problem with its line and column.
    std::string_view w = e.what();
    if (!w.empty() && w.front() == '[') {
        auto close = w.find("] ");
        if (close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    return std::string(w);
}
}  // namespace

Result<nlohmann::json> parse_json(std::string_view s) {
    try {
        return nlohmann::json::parse(s.begin(), s.end());
    } catch (const nlohmann::json::exception& e) {
        return base::fail(reader_message(e));
    }
}

Result<nlohmann::json> parse_json_prefix(std::string_view s) {
    // Stream extraction reads one value and stops, leaving what follows.
    std::istringstream in{std::string(s)};
    nlohmann::json out;
    try {
        in >> out;
        return out;
    } catch (const nlohmann::json::exception& e) {
        return base::fail(reader_message(e));
    }
}

}  // namespace providers::text
