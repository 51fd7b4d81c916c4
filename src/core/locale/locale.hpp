#pragma once
// The interface language: a two-letter code ("en" until set) and the choice
// of one of six texts by it.

#include <string>
#include <string_view>

namespace native_locale {

// The text for the current language, from the six in the order English,
// Korean, Japanese, French, German, Russian; English for any other code.
std::string_view pick(std::string_view en, std::string_view ko, std::string_view ja, std::string_view fr,
                      std::string_view de, std::string_view ru);

std::string current();
void set_current(std::string code);

}  // namespace native_locale
