#pragma once
// White-space collapsing of the web tools' page texts.

#include <string>
#include <string_view>

namespace web_text {

// Splits at runs of Unicode white space and joins the pieces with single
// spaces; a malformed byte is one character that is not white space.
std::string collapse_white(std::string_view s);

}  // namespace web_text
