#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// A random (version 4) UUID, lower-case and hyphenated, from the operating
// system's cryptographic source: "3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b".
std::string uuid_v4();

// True for the lower-case hyphenated form uuid_v4 writes (any version).
bool is_uuid_text(std::string_view text);

// Reads the usual textual forms of a UUID (hyphenated, 32 plain hex digits,
// in braces, or "urn:uuid:" + hyphenated; either case) and writes it back in
// the canonical lower-case hyphenated form; nullopt when it is none of them.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace base
