#include "features/checks/text.hpp"

#include "base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace native_agent_core::text {

std::vector<Char> chars(std::string_view s) {
    std::vector<Char> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back({U'\uFFFD', i, 1});
            ++i;
            continue;
        }
        out.push_back({cp, i, len});
        i += len;
    }
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void append_utf8(std::string& out, char32_t cp) { base::utf8::append(out, cp); }

std::string lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_white(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }

std::string_view trim_start(std::string_view s) {
    for (const Char& c : chars(s))
        if (!is_white(c.cp)) return s.substr(c.pos);
    return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
    auto cs = chars(s);
    for (auto it = cs.rbegin(); it != cs.rend(); ++it)
        if (!is_white(it->cp)) return s.substr(0, it->pos + it->len);
    return s.substr(0, 0);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (const Char& c : chars(s)) {
        if (is_white(c.cp)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, c.pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = c.pos;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::size_t floor_boundary(std::string_view s, std::size_t n) {
    if (n >= s.size()) return s.size();
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::string compact(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
        if (hay.find(n) != std::string_view::npos) return true;
    return false;
}

std::string_view location_free(std::string_view request) {
    auto at = request.find("\n[Current device location");
    return at == std::string_view::npos ? request : request.substr(0, at);
}

}  // namespace native_agent_core::text
