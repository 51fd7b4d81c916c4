#include "core/vault/storage_paths.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace types {

std::string truncate_text(std::string_view text, std::size_t n) {
    const std::string_view trimmed = base::text::trim(text);
    // Count characters, not bytes; a malformed sequence counts as one character,
    // so a valid character is never cut in half.
    std::size_t end = 0;
    for (std::size_t kept = 0; kept < n && end < trimmed.size(); ++kept) end += base::utf8::decode(trimmed, end).length;
    return std::string(trimmed.substr(0, end));
}

}  // namespace types
