#pragma once
// The text rules memory and the fact graph share: full Unicode lower case,
// white-space collapsing, counting and cutting by characters, and splitting a
// message into its letter-and-digit words.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace native_agent_memory::text {

std::string lower(std::string_view text);
// Split at Unicode white space, joined with single blanks.
std::string collapse(std::string_view text);
// Unicode scalar values.
std::size_t chars(std::string_view text);
// The first `count` characters.
std::string take(std::string_view text, std::size_t count);
// Pieces between characters that are neither alphabetic nor numeric.
std::vector<std::string> words(std::string_view text);
// Unicode white space trimmed at both ends.
std::string_view trim(std::string_view text);

}  // namespace native_agent_memory::text
