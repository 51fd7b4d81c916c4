#pragma once
// Small text helpers of the model protocol: character counting over UTF-8
// and JSON reading with the reader's own error message kept (the protocol
// passes that message back to the model). Trimming is base::text.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace providers::text {

// The first `n` characters (not bytes) of `s`.
std::string_view first_chars(std::string_view s, std::size_t n);

// Parses exactly one JSON value (surrounding JSON white space allowed); the
// error is the reader's message naming the problem, line and column.
Result<nlohmann::json> parse_json(std::string_view s);
// Parses the first complete JSON value at the start of `s`, ignoring what
// follows it.
Result<nlohmann::json> parse_json_prefix(std::string_view s);

}  // namespace providers::text
