#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"

namespace base::text {

std::string lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string upper(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Length of the white-space character at `i`, or 0 when there is none there.
std::size_t white_at(std::string_view s, std::size_t i) {
    utf8::Decoded d = utf8::decode(s, i);
    return d.ok && is_white_space(d.code) ? d.length : 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = white_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    return text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // The last character starts at most three bytes before its end.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (white_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_ascii_space(char c, Ascii set) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r': return true;
        case '\f': return set != Ascii::http;
        case '\v': return set == Ascii::c_space;
        default: return false;
    }
}

std::string_view trim_ascii(std::string_view text, Ascii set) {
    while (!text.empty() && is_ascii_space(text.front(), set)) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back(), set)) text.remove_suffix(1);
    return text;
}

bool is_blank_ascii(std::string_view text, Ascii set) {
    for (char c : text)
        if (!is_ascii_space(c, set)) return false;
    return true;
}

void append_debug_quote(std::string& out, std::string_view s, DebugQuote how) {
    static const char* hex = "0123456789abcdef";
    auto hex_escape = [&](unsigned char c) {
        out += "\\u{";
        if (c >= 0x10) out += hex[c >> 4];
        out += hex[c & 15];
        out += '}';
    };
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0':
                if (how.nul_as_backslash_zero) {
                    out += "\\0";
                    continue;
                }
                break;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            hex_escape(c);
        } else if (how.escape_c1 && c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            hex_escape(static_cast<unsigned char>(s[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string debug_quote(std::string_view s, DebugQuote how) {
    std::string out;
    append_debug_quote(out, s, how);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace base::text
