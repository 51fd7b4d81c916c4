#include "features/memory/api/text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"

namespace native_agent_memory::text {

namespace {
template <class F>
void each(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        auto d = base::utf8::decode(text, i);
        f(d.code, text.substr(i, d.length));
        i += d.length;
    }
}
bool white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool letter_or_digit(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    return (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}
}  // namespace

std::string lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string collapse(std::string_view text) {
    std::string out;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
    };
    each(text, [&](char32_t c, std::string_view bytes) {
        if (white(c)) flush();
        else piece += bytes;
    });
    flush();
    return out;
}

std::size_t chars(std::string_view text) {
    std::size_t n = 0;
    each(text, [&](char32_t, std::string_view) { ++n; });
    return n;
}

std::string take(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < count; ++n) i += base::utf8::decode(text, i).length;
    return std::string(text.substr(0, i));
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    each(text, [&](char32_t c, std::string_view bytes) {
        if (letter_or_digit(c)) {
            piece += bytes;
        } else if (!piece.empty()) {
            out.push_back(std::move(piece));
            piece.clear();
        }
    });
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = base::utf8::decode(text, begin);
        if (!white(d.code)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto d = base::utf8::decode(text, start);
        if (!white(d.code) || start + d.length != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace native_agent_memory::text
