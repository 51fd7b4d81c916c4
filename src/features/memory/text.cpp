#include "features/memory/api/text.hpp"

#include <unicode/uchar.h>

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

}  // namespace native_agent_memory::text
