#include "features/launch/agent_today_line.hpp"

#include <cstdio>
#include <ctime>

namespace native_agent {

std::string today_line(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // The weekday stays English whatever locale the process runs under.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char date[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d (%s)", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  kDays[local.tm_wday]);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, ", UTC%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return std::string(date) + zone;
}

std::string today_line() { return today_line(std::chrono::system_clock::now()); }

}  // namespace native_agent
