#pragma once
// Small shared rules of the file tools: UTF-8 and text-character tests, the
// SHA-256 digest in lowercase hexadecimal, UUID text, the cancel-and-deadline
// pair, and path joining.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace file_text {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using CancelFlag = std::atomic<bool>;

// Cancelled when the flag is set; expired when the clock has reached the
// deadline (an equal instant counts as expired).
bool cancelled_or_expired(const CancelFlag& cancel, Deadline deadline);
bool expired(Deadline deadline);
// The monotonic clock that deadlines are read against (injectable in tests).
Deadline now();

bool valid_utf8(std::string_view bytes);
// Tab, line feed, carriage return, and every character from U+0020 up except
// U+007F to U+009F. Expects valid UTF-8.
bool all_text_chars(std::string_view utf8);
// Length in UTF-16 code units of valid UTF-8.
std::size_t utf16_units(std::string_view utf8);

std::string sha256_hex(std::string_view bytes);

// A fresh random version-4 UUID in canonical lowercase hyphenated text.
std::string new_uuid_v4();
// True when `text` is exactly the canonical lowercase hyphenated form of a
// UUID (any version).
bool is_canonical_uuid(std::string_view text);

// Joins with "/" (no separator added after a trailing "/", none for an empty part).
std::string join(std::string_view a, std::string_view b);

}  // namespace file_text
