#pragma once
// Small UTF-8 helpers shared by the answer checks: code-point walking,
// Unicode lower-casing and character classes (ICU) and the compact JSON
// rendering that every byte count of the checks is made on. Trimming and
// white space are base::text, boundary-safe cuts base::utf8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_agent_core::text {

// One decoded character and where it sits in the string.
struct Char {
    char32_t cp;
    std::size_t pos;  // byte offset of its first byte
    std::size_t len;  // byte length
};

// Decodes UTF-8 (base::utf8); a malformed byte is returned as U+FFFD of length 1.
std::vector<Char> chars(std::string_view s);
std::size_t char_count(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// The Unicode lowercase mapping of the whole string.
std::string lower(std::string_view s);

bool is_alphabetic(char32_t cp);  // Unicode Alphabetic
inline bool is_ascii_digit(char32_t cp) { return cp >= '0' && cp <= '9'; }
inline bool is_ascii_alpha(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_white(std::string_view s);

// Compact JSON: no blanks, object keys in byte order, non-ASCII as UTF-8.
std::string compact(const nlohmann::json& v);

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles);
template <class Range>
bool contains_any_of(std::string_view hay, const Range& needles) {
    for (std::string_view n : needles)
        if (hay.find(n) != std::string_view::npos) return true;
    return false;
}

// The part of a request before the device location block the window appends.
std::string_view location_free(std::string_view request);

}  // namespace native_agent_core::text
