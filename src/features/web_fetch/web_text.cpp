#include "features/web_fetch/web_text.hpp"

#include "base/utf8.hpp"

namespace web_text {

namespace {

// Length of the valid character at i with its code point in `out`, or 0.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
    base::utf8::Decoded d = base::utf8::decode(s, i);
    if (!d.ok) return 0;
    out = d.code;
    return d.length;
}

}  // namespace

std::size_t char_length(std::string_view s, std::size_t i) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    return n == 0 ? 1 : n;
}

char32_t decode_at(std::string_view s, std::size_t i) {
    char32_t cp;
    return decode(s, i, cp) == 0 ? 0xFFFD : cp;
}

bool is_white(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool valid_utf8(std::string_view s) { return base::utf8::valid(s); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_white(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t n = char_length(s, start);
        if (!is_white(decode_at(s, start))) break;
        start += n;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        std::size_t n = char_length(s, i);
        if (!is_white(decode_at(s, i))) end = i + n;
        i += n;
    }
    return s.substr(start, end - start);
}

std::string collapse_white(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = char_length(s, i);
        if (is_white(decode_at(s, i))) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string_view cut_utf8(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace web_text
