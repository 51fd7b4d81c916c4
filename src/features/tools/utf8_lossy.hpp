#pragma once
// UTF-8 decoding with replacement, as the built-in tools report command
// output: each maximal invalid sequence becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace native_agent_tools::detail {

// Length of the UTF-8 sequence at `p` with `n` bytes available: the length
// when valid, 0 when the bytes so far are a valid but incomplete prefix, -1
// when invalid.
int utf8_sequence(const unsigned char* p, std::size_t n);

// The decoded text and whether anything was replaced.
std::pair<std::string, bool> lossy(std::string_view bytes);

}  // namespace native_agent_tools::detail
