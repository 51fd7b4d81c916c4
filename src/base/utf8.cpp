#include "base/utf8.hpp"

namespace base::utf8 {

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

Decoded decode(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t code;
    // The second byte's range carries the overlong, surrogate and
    // above-U+10FFFF checks, so a bad byte ends the maximal subpart there.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        code = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        code = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {U'\uFFFD', 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {U'\uFFFD', k, false, true};
        auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {U'\uFFFD', k, false};
        code = (code << 6) | (b & 0x3F);
    }
    return {code, need + 1, true};
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    Decoded d = decode(s, i);
    i += d.ok ? d.length : 1;
    return d.code;
}

std::size_t floor_boundary(std::string_view s, std::size_t n) {
    if (n >= s.size()) return s.size();
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // a continuation byte
    return n;
}

std::string_view cut(std::string_view s, std::size_t limit) { return s.substr(0, floor_boundary(s, limit)); }

namespace {
bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if (!continues(c)) ++n;
    return n;
}

std::string_view prefix(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (continues(s[i])) continue;
        if (seen == n) return s.substr(0, i);
        ++seen;
    }
    return s;
}

bool valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode(s, i);
        if (!d.ok) return false;
        i += d.length;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode(s, i);
        if (d.ok) out.append(s.substr(i, d.length));
        else out.append(kReplacement);
        i += d.length;
    }
    return out;
}

}  // namespace base::utf8
