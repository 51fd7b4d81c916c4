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
    // When !ok: the bytes are a well-formed start that the end of `s` cut
    // short (more input could still complete the character).
    bool truncated = false;
};

// Decodes the character at s[i]; requires i < s.size().
Decoded decode(std::string_view s, std::size_t i);

// The character at s[i], advancing `i` past it; a malformed byte reads as
// U+FFFD and advances `i` by that one byte. Requires i < s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

// The largest n' <= n that does not fall inside a character of `s` (a
// continuation byte never starts one); n is capped at s.size().
std::size_t floor_boundary(std::string_view s, std::size_t n);

// The longest prefix of `s` of at most `limit` bytes that ends on a
// character boundary.
std::string_view cut(std::string_view s, std::size_t limit);

// Characters counted by the bytes that start one (every byte that is not a
// continuation byte): exact on well-formed text, and never cuts a character.
std::size_t count(std::string_view s);
// The first `n` characters of `s`, counted as `count` does.
std::string_view prefix(std::string_view s, std::size_t n);

bool valid(std::string_view s);

// `s` with every maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy(std::string_view s);

}  // namespace base::utf8
