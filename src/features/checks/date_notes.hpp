#pragma once
// Absolute dates for the relative dates of a request ("내일", "next monday",
// "이번 주말"), so a small model copies dates instead of counting them, and
// the two weather helpers built on them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_agent_core {

// "2026-12-16 (수요일, Wed)"
std::string date_text(std::chrono::year_month_day day);

// The "HOST_DATES ..." note, or nothing when the request has no relative date.
std::optional<std::string> date_note(std::string_view request, std::chrono::year_month_day today);

// A copy of the weather tool's result narrowed to the days the request asks
// about (and without the current conditions unless asked for).
nlohmann::json weather_for_question(std::string_view request, const nlohmann::json& weather,
                                    std::chrono::year_month_day today);

// The note naming asked days the forecast does not reach, if any.
std::optional<std::string> forecast_gap(std::string_view request, const nlohmann::json& weather,
                                        std::chrono::year_month_day today);

namespace detail {
// Every full "YYYY-MM-DD" date at an occurrence of "20" in s, in order.
std::vector<std::string> full_dates(std::string_view s);
}

}  // namespace native_agent_core
