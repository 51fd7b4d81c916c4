#pragma once
// Small UTF-8 helpers shared by the web tools. Invalid bytes count as one
// character each, so a damaged input is never read past its end.

#include <cstdint>
#include <string>
#include <string_view>

namespace web_text {

// Length in bytes of the character starting at `i` (1 for an invalid byte).
std::size_t char_length(std::string_view s, std::size_t i);
// The scalar value starting at `i`, or 0xFFFD for an invalid byte.
char32_t decode_at(std::string_view s, std::size_t i);
// Unicode White_Space.
bool is_white(char32_t c);
bool valid_utf8(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string_view trim_white(std::string_view s);
// Splits at runs of White_Space and joins the pieces with single spaces.
std::string collapse_white(std::string_view s);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t limit);

}  // namespace web_text
