#pragma once
// The one module for plain-text chores: white space and trimming over UTF-8
// or over an explicit ASCII set, and the debug quoting that error texts show
// a found value in. Decoding itself is base::utf8.

#include <string>
#include <string_view>

namespace base::text {

// The Unicode White_Space property (the 25 characters: tab to CR, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool is_white_space(char32_t c);

// `text` without leading and/or trailing Unicode white space. Malformed UTF-8
// is never white space, so trimming stops at it and keeps it.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The ASCII white-space sets the formats use; each caller names its own.
enum class Ascii {
    c_space,  // tab, LF, VT, FF, CR, space: what C's isspace takes
    html,     // tab, LF, FF, CR, space: ASCII white space of the web formats (no VT)
    http,     // space, tab, CR, LF: blanks around HTTP header values
};

bool is_ascii_space(char c, Ascii set);
std::string_view trim_ascii(std::string_view text, Ascii set);
// True when every byte of `text` is in `set` (so also when it is empty).
bool is_blank_ascii(std::string_view text, Ascii set);

// How a found value is quoted in an error text: in double quotes; quote,
// backslash, LF, CR and tab as backslash escapes; other C0 controls and DEL
// as \u{hex} (lowercase, no padding); every other byte as it is.
struct DebugQuote {
    bool nul_as_backslash_zero = false;  // NUL as \0 rather than \u{0}
    bool escape_c1 = false;              // U+0080..U+009F (C2 80..C2 9F) as \u{80}..\u{9f}
};
std::string debug_quote(std::string_view s, DebugQuote how = {});
void append_debug_quote(std::string& out, std::string_view s, DebugQuote how = {});

// `text` with A-Z mapped to a-z (or a-z to A-Z); every other byte as it is.
std::string ascii_lower(std::string_view text);
// Full Unicode case mapping in the root locale (no language's special rules).
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace base::text
