#pragma once
// Text helpers of the command runner: Unicode white-space trimming, lossy
// UTF-8 decoding and UTF-8 validation.

#include <string>
#include <string_view>

namespace native_command::text {

// Removes leading and trailing Unicode White_Space characters (UTF-8).
std::string_view trim(std::string_view text);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence by
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool valid_utf8(std::string_view bytes);

}  // namespace native_command::text
