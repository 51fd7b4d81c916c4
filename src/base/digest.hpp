#pragma once
// Content digests as the stores and fingerprints write them.

#include <string>
#include <string_view>

namespace base {

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace base
