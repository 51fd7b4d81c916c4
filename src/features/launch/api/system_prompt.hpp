#pragma once
// The fixed opening of every agent run's system prompt: the local date line,
// the base rules, the managed-browser line, the caller's notices and, when the
// run's host policy could not be loaded, the policy notice. The worker builds
// every run's prompt on it (through its launch hooks); the named-session
// launch composes its route prompt with it. No state, no files, no failure.
//
//   std::string prompt = native_agent::compose_native_system_prompt(browser, std::nullopt, std::nullopt, false);

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace native_agent {

// Appended when the run's host policy failed to load (starts with its own line feed).
inline constexpr std::string_view kHostPolicyNotice =
    "\nHost policy import is unavailable. Do not call tools; explain that saved tool restrictions need a supported "
    "native importer. Text-only replies remain available.";

// "2026-12-16 (Wed), UTC+09:00": the local date in the process's time zone,
// the English weekday whatever the locale, the zone's offset at that moment.
std::string today_line(std::chrono::system_clock::time_point now);
std::string today_line();  // reads the process clock once

// "Tavlinor.Today " + today_line() + the base rules + "\nBrowser host: " +
// browser_host + "." then "\n" + each given notice and the policy notice.
std::string compose_native_system_prompt(std::string_view browser_host,
                                         const std::optional<std::string>& attachment_notice,
                                         const std::optional<std::string>& image_notice, bool host_policy_failed);

// The same with the date line given (the worker reads the clock once per run).
std::string compose_native_system_prompt_on(std::string_view today, std::string_view browser_host,
                                            const std::optional<std::string>& attachment_notice,
                                            const std::optional<std::string>& image_notice, bool host_policy_failed);

}  // namespace native_agent
