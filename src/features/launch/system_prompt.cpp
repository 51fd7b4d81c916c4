#include "features/launch/api/system_prompt.hpp"

#include <cstdio>
#include <ctime>

#include "base/clock.hpp"
#include "features/worker/api/base_rules.hpp"
#include "features/worker/api/worker.hpp"

namespace native_agent {

std::string today_line(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // strftime's %a follows LC_TIME; the model always gets the English name.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    long offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char line[64];
    std::snprintf(line, sizeof line, "%04d-%02d-%02d (%s), UTC%c%02ld:%02ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, kDays[local.tm_wday], sign, offset / 3600, (offset % 3600) / 60);
    return line;
}

std::string today_line() { return today_line(base::clock().wall()); }

std::string compose_native_system_prompt_on(std::string_view today, std::string_view browser_host,
                                            const std::optional<std::string>& attachment_notice,
                                            const std::optional<std::string>& image_notice, bool host_policy_failed) {
    std::string out = "Tavlinor.Today ";
    out += today;
    out += kBaseRules;
    out += "\nBrowser host: ";
    out += browser_host;
    out += '.';
    if (attachment_notice) {
        out += '\n';
        out += *attachment_notice;
    }
    if (image_notice) {
        out += '\n';
        out += *image_notice;
    }
    if (host_policy_failed) out += kHostPolicyNotice;
    return out;
}

std::string compose_native_system_prompt(std::string_view browser_host,
                                         const std::optional<std::string>& attachment_notice,
                                         const std::optional<std::string>& image_notice, bool host_policy_failed) {
    return compose_native_system_prompt_on(today_line(), browser_host, attachment_notice, image_notice,
                                           host_policy_failed);
}

namespace {
// The worker cannot include this feature (we sit above it); it reaches the
// composer and the date line through its launch hooks.
const bool registered = [] {
    update_launch_hooks([](LaunchHooks& hooks) {
        hooks.today_line = [] { return today_line(); };
        hooks.compose_native_system_prompt = [](std::string_view today, std::string_view browser_host,
                                                const std::optional<std::string>& attachment,
                                                const std::optional<std::string>& image, bool policy_failed) {
            return compose_native_system_prompt_on(today, browser_host, attachment, image, policy_failed);
        };
    });
    return true;
}();
}  // namespace

}  // namespace native_agent
