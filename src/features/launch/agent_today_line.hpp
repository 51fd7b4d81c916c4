#pragma once
// The date line that the system prompt opens with: the user's local date,
// English weekday and UTC offset, e.g. "2026-12-16 (Wed), UTC+09:00".

#include <chrono>
#include <string>

namespace native_agent {

std::string today_line(std::chrono::system_clock::time_point now);
std::string today_line();  // the system clock

}  // namespace native_agent
