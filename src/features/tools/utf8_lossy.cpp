#include "features/tools/utf8_lossy.hpp"

#include <algorithm>

namespace native_agent_tools::detail {

// Length of the UTF-8 sequence starting at `p` (at most `n` bytes available):
// >0 valid length, 0 when incomplete (the bytes so far are a valid prefix),
// -1 when invalid (skip one byte).
int utf8_sequence(const unsigned char* p, std::size_t n) {
    unsigned char c = p[0];
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return -1;
    for (int i = 1; i < len; ++i) {
        if (static_cast<std::size_t>(i) >= n) return 0;
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return -1;
    }
    return len;
}

// Decodes with each invalid sequence (maximal prefix) replaced by U+FFFD.
std::pair<std::string, bool> lossy(std::string_view bytes) {
    std::string out;
    bool replaced = false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        int len = utf8_sequence(p + i, bytes.size() - i);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        replaced = true;
        out += "\xEF\xBF\xBD";
        if (len < 0) {
            // Skip the lead byte and any continuation bytes that were valid so far.
            std::size_t j = i + 1;
            while (j < bytes.size() && j - i < 4 && utf8_sequence(p + i, j - i + 1) == 0) ++j;
            i = std::max(j, i + 1);
        } else {
            i = bytes.size();  // an incomplete tail
        }
    }
    return {out, replaced};
}

}  // namespace native_agent_tools::detail
