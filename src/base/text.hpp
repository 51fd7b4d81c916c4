#pragma once
// Small UTF-8 text helpers of the shell's stores.

#include <string>
#include <string_view>

namespace support::text {

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// `text` without leading and trailing Unicode white space (the White_Space
// property, as the stores have always trimmed). Malformed bytes are kept.
std::string_view trim(std::string_view text);

// `bytes` with every malformed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The error text of reading bytes that are not UTF-8 as text.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace support::text
