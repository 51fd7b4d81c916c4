#pragma once
// Small text helpers of the model protocol: Unicode-aware trimming and
// character counting over UTF-8, and JSON reading with the reader's own
// error message kept (the protocol passes that message back to the model).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace providers::text {

// Decodes the code point at `pos` (advancing `pos`); malformed bytes decode
// as U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& pos);

bool is_unicode_space(char32_t c);
bool is_ascii_space(char c);  // tab, LF, VT, FF, CR, space

std::string_view trim_unicode(std::string_view s);
// tab, LF, FF, CR and space only (no vertical tab), as event payloads trim.
std::string_view trim_ascii(std::string_view s);
bool is_blank_ascii(std::string_view s);

// The first `n` characters (not bytes) of `s`.
std::string_view first_chars(std::string_view s, std::size_t n);

// Parses exactly one JSON value (surrounding JSON white space allowed); the
// error is the reader's message naming the problem, line and column.
Result<nlohmann::json> parse_json(std::string_view s);
// Parses the first complete JSON value at the start of `s`, ignoring what
// follows it.
Result<nlohmann::json> parse_json_prefix(std::string_view s);

}  // namespace providers::text
