#pragma once
// Device location for the front end: the authorization label and one fix per
// request, fetched on a worker thread of its own.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/location.hpp"

namespace os::location {

struct DeviceLocationHint {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> accuracy_meters;
    std::optional<std::string> captured_at;
    std::optional<std::string> source;
    std::optional<std::string> label;
};

// {"latitude","longitude","accuracyMeters","capturedAt","source","label"}, nulls included.
nlohmann::json to_json(const DeviceLocationHint& hint);
// The same object as compact text, keys in that order.
std::string to_text(const DeviceLocationHint& hint);

inline constexpr std::string_view kAccessOff =
    "Location access is off, so Location Services in System Settings is open. Allow Tavlinor, then ask again.";
inline constexpr std::string_view kWorkerStopped = "Location worker stopped";
inline constexpr std::chrono::milliseconds kRequestTimeLimit{12000};

// The fix time as "YYYY-MM-DDTHH:MM:SS[.mmm]+00:00", rounded to the millisecond;
// none when not finite or outside the calendar.
std::optional<std::string> captured_at_text(double seconds_since_1970);

// Opens the Location Services settings.
void open_location_settings();


namespace platform {
// "not_determined", "restricted", "denied", "authorized_always",
// "authorized_when_in_use", "unknown" or "services_disabled".
std::string native_device_location_authorization_label();
std::string status_label(std::int32_t status);
std::optional<DeviceLocationHint> extract_device_location(const std::optional<::platform::location::Fix>& fix);
// Runs on the worker thread; blocks until a fix, a refusal or the time limit.
Result<DeviceLocationHint> fetch_current_location(std::chrono::milliseconds time_limit);
// Starts the worker thread and waits for it (time limit plus 2 seconds).
// The same without blocking: `done` gets the result once, on the worker's
// thread or the runtime's (the caller's wait is a timer of the time limit plus 2 s).
void request_native_device_location_async(std::chrono::milliseconds time_limit,
                                          std::function<void(Result<DeviceLocationHint>)> done);
Result<DeviceLocationHint> request_native_device_location(std::chrono::milliseconds time_limit);
}  // namespace platform

}  // namespace os::location
