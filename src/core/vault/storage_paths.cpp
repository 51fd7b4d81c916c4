#include "core/vault/storage_paths.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "base/text.hpp"

namespace types {

std::string truncate_text(std::string_view text, std::size_t n) {
    const std::string_view trimmed = support::text::trim(text);
    // Count characters, not bytes; a malformed byte counts as one character,
    // so a valid character is never cut in half.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
    const auto length = static_cast<std::int32_t>(trimmed.size());
    std::int32_t end = 0;
    for (std::size_t kept = 0; kept < n && end < length; ++kept) {
        UChar32 c = 0;
        U8_NEXT(bytes, end, length, c);
    }
    return std::string(trimmed.substr(0, static_cast<std::size_t>(end)));
}

}  // namespace types
