#include "features/checks/text.hpp"

#include "base/utf8.hpp"
#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace native_agent_core::text {

std::vector<Char> chars(std::string_view s) {
    std::vector<Char> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t cp = base::utf8::next_code_point(s, i);
        out.push_back({cp, at, i - at});
    }
    return out;
}

std::size_t char_count(std::string_view s) { return base::utf8::count(s); }

void append_utf8(std::string& out, char32_t cp) { base::utf8::append(out, cp); }

std::string lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return base::text::ascii_lower(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }

std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (const Char& c : chars(s)) {
        if (base::text::is_white_space(c.cp)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, c.pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = c.pos;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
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
