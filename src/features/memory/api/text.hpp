#pragma once
// The text rules memory and the fact graph share beyond base::text and
// base::utf8: white-space collapsing, and splitting a message into its
// letter-and-digit words.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace native_agent_memory::text {

// Split at Unicode white space, joined with single blanks.
std::string collapse(std::string_view text);
// Whether `text` holds `cue`, or any of `cues`, byte for byte.
inline bool contains(std::string_view text, std::string_view cue) { return text.find(cue) != std::string_view::npos; }
template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&cues)[N]) {
    for (auto cue : cues)
        if (contains(text, cue)) return true;
    return false;
}
// Pieces between characters that are neither alphabetic nor numeric.
std::vector<std::string> words(std::string_view text);

}  // namespace native_agent_memory::text
