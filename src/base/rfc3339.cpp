#include "base/rfc3339.hpp"

#include <time.h>

#include <cstdio>

#include <date/date.h>

#include "base/clock.hpp"

namespace base {
namespace {

using namespace std::chrono;

constexpr const char* kPrematureEnd = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

}  // namespace

std::string rfc3339(SysTime time, seconds offset) {
    auto local = time + offset;
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd(day);
    auto since_midnight = local - day;
    auto secs = floor<seconds>(since_midnight);
    auto nanos = duration_cast<nanoseconds>(since_midnight - secs).count();
    long s = static_cast<long>(secs.count());

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), s / 3600,
                          (s / 60) % 60, s % 60);
    std::string out(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
        // The fewest of 3, 6 or 9 digits that show the fraction exactly.
        if (nanos % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        else if (nanos % 1'000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
        else n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        out.append(buf, static_cast<std::size_t>(n));
    }
    long off = static_cast<long>(offset.count());
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string rfc3339_utc(SysTime time) { return rfc3339(time, seconds(0)); }

std::string rfc3339_utc_millis_z(SysTime time) {
    auto ms = floor<milliseconds>(time);
    std::string out = rfc3339(floor<seconds>(ms), seconds(0));
    out.resize(out.size() - 6);  // "+00:00"
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>((ms - floor<seconds>(ms)).count()));
    out += buf;
    out += 'Z';
    return out;
}

seconds local_offset(SysTime time) {
    time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(time)));
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return seconds(0);
    return seconds(tm.tm_gmtoff);
}

std::string rfc3339_local(SysTime time) { return rfc3339(time, local_offset(time)); }

std::string now_rfc3339_utc() { return rfc3339_utc(clock().wall()); }

std::string now_rfc3339_local() { return rfc3339_local(clock().wall()); }

Result<Rfc3339Time> parse_rfc3339_with_offset(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&](int count, int& out) -> Status {
        out = 0;
        for (int k = 0; k < count; ++k) {
            if (i >= text.size()) return fail(kPrematureEnd);
            char c = text[i];
            if (c < '0' || c > '9') return fail(kInvalid);
            out = out * 10 + (c - '0');
            ++i;
        }
        return ok();
    };
    auto expect = [&](std::string_view any_of) -> Status {
        if (i >= text.size()) return fail(kPrematureEnd);
        if (any_of.find(text[i]) == std::string_view::npos) return fail(kInvalid);
        ++i;
        return ok();
    };
    int year, month, day, hour, minute, second;
    TRY(digits(4, year));
    TRY(expect("-"));
    TRY(digits(2, month));
    TRY(expect("-"));
    TRY(digits(2, day));
    TRY(expect("Tt "));
    TRY(digits(2, hour));
    TRY(expect(":"));
    TRY(digits(2, minute));
    TRY(expect(":"));
    TRY(digits(2, second));
    long long nanos = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t start = i;
        long long scale = 100'000'000;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            nanos += (text[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return fail(i >= text.size() ? kPrematureEnd : kInvalid);
    }
    if (i >= text.size()) return fail(kPrematureEnd);
    int offset_seconds = 0;
    if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
    } else if (text[i] == '+' || text[i] == '-') {
        int sign = text[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        TRY(digits(2, oh));
        TRY(expect(":"));
        TRY(digits(2, om));
        if (oh > 23 || om > 59) return fail(kOutOfRange);
        offset_seconds = sign * (oh * 3600 + om * 60);
    } else {
        return fail(kInvalid);
    }
    if (i != text.size()) return fail(kTrailing);

    date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                             date::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return fail(kOutOfRange);
    auto local = date::sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
    Rfc3339Time out;
    out.offset = seconds(offset_seconds);
    out.time = time_point_cast<system_clock::duration>(local - out.offset);
    return out;
}

Result<SysTime> parse_rfc3339(std::string_view text) {
    auto parsed = TRY(parse_rfc3339_with_offset(text));
    return parsed.time;
}

}  // namespace base
