#pragma once
// UTF-8 encoding, decoding and validation, written once for every module.
// Well-formed means the Unicode definition: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequences.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the encoding of `cp` (expected to be at most U+10FFFF).
void append(std::string& out, char32_t cp);

struct Decoded {
    char32_t code;       // the character, or U+FFFD when !ok
    std::size_t length;  // bytes taken; when !ok, the maximal ill-formed subpart (>= 1)
    bool ok;
};

// Decodes the character at s[i]; requires i < s.size().
Decoded decode(std::string_view s, std::size_t i);

bool valid(std::string_view s);

// `s` with every maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy(std::string_view s);

}  // namespace base::utf8
