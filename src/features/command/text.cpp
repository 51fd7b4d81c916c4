#include "features/command/api/text.hpp"

#include "base/utf8.hpp"

#include <cstdint>

namespace native_command::text {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not
// one.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& code) {
    base::utf8::Decoded d = base::utf8::decode(s, i);
    code = d.code;
    return d.ok ? d.length : 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        std::size_t n = sequence_at(text, begin, c);
        if (n == 0 || !is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        char32_t c;
        std::size_t n = sequence_at(text, start, c);
        if (n != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view bytes) { return base::utf8::lossy(bytes); }

bool valid_utf8(std::string_view bytes) { return base::utf8::valid(bytes); }

}  // namespace native_command::text
