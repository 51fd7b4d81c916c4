#pragma once
// Keeping a final answer in the user's language and tidying it: the language
// of a text, the mismatch and stray-script checks, the Korean spacing repair
// and the weekday repair.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace native_agent_core {

inline constexpr std::string_view kCyrillicLanguage = "the user's Cyrillic-script language";
inline constexpr std::string_view kUsersLanguage = "the user's language";

// "Korean", "Chinese", "Japanese", kCyrillicLanguage, "Latin" or one of the
// eleven Latin-script names; nothing when the text has fewer than 8 letters.
std::optional<std::string_view> language(std::string_view text);
bool latin_language_name(std::string_view name);
std::optional<std::string_view> answer_language_mismatch(std::string_view request, std::string_view answer);
std::optional<std::string> stray_script(std::string_view request, std::string_view answer);
std::string polish_korean(std::string_view text);
std::string fix_korean_spacing(std::string_view text);
std::string fix_weekdays(std::string_view text, std::chrono::year_month_day today);

}  // namespace native_agent_core
