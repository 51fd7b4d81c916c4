#pragma once
// RFC 3339 timestamps as the application writes them: a fraction of seconds
// only when it is not zero, with 3, 6 or 9 digits (the fewest that are exact),
// and the offset as +HH:MM (+00:00 for UTC, never Z).
//
//   base::rfc3339_utc(t)    -> "2026-12-17T18:59:15.120+00:00"
//   base::rfc3339_local(t)  -> "2026-12-17T19:59:15+01:00"
//   base::now_rfc3339_utc() -> the process clock's wall time, in UTC

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

using SysTime = std::chrono::system_clock::time_point;  // nanoseconds

std::string rfc3339(SysTime time, std::chrono::seconds offset);
std::string rfc3339_utc(SysTime time);
// With the machine's offset at that instant (TZ, else /etc/localtime).
std::string rfc3339_local(SysTime time);

// The form some stores use instead: UTC with exactly three fraction digits
// (truncated) and "Z": "2026-12-17T18:59:15.120Z".
std::string rfc3339_utc_millis_z(SysTime time);

// The wall time of base::clock(), formatted.
std::string now_rfc3339_utc();
std::string now_rfc3339_local();

// The local offset from UTC at `time`.
std::chrono::seconds local_offset(SysTime time);

struct Rfc3339Time {
    SysTime time;
    std::chrono::seconds offset;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)"; "t" and a space
// are accepted in place of "T"; fractions of any length are cut to
// nanoseconds; a leap second (60) is refused. Errors: "premature end of input",
// "input contains invalid characters", "input is out of range",
// "trailing input".
Result<Rfc3339Time> parse_rfc3339_with_offset(std::string_view text);
Result<SysTime> parse_rfc3339(std::string_view text);

}  // namespace base
