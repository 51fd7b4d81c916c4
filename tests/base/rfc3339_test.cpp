#include "base/rfc3339.hpp"

#include <cstdlib>
#include <ctime>

#include <date/date.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

base::SysTime at(int y, unsigned m, unsigned d, hours h, minutes mi, seconds s, nanoseconds frac = 0ns) {
    return date::sys_days(date::year(y) / m / d) + h + mi + s + frac;
}

TEST(Rfc3339, FractionOnlyWhenNonZeroWithThreeSixOrNineDigits) {
    const auto base_time = at(2026, 12, 17, 18h, 59min, 15s);
    const std::pair<nanoseconds, const char*> cases[] = {
        {0ns, "2026-12-17T18:59:15+00:00"},
        {120ms, "2026-12-17T18:59:15.120+00:00"},
        {5ms, "2026-12-17T18:59:15.005+00:00"},
        {100us, "2026-12-17T18:59:15.000100+00:00"},
        {123456us, "2026-12-17T18:59:15.123456+00:00"},
        {1ns, "2026-12-17T18:59:15.000000001+00:00"},
        {999999999ns, "2026-12-17T18:59:15.999999999+00:00"},
    };
    for (const auto& [frac, text] : cases) EXPECT_EQ(base::rfc3339_utc(base_time + frac), text);

    EXPECT_EQ(base::rfc3339_utc_millis_z(base_time), "2026-12-17T18:59:15.000Z");
    EXPECT_EQ(base::rfc3339_utc_millis_z(base_time + 123999999ns), "2026-12-17T18:59:15.123Z");
    EXPECT_EQ(base::rfc3339_utc_millis_z(at(1969, 12, 31, 23h, 59min, 59s, 999500us)), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, OffsetsShiftTheLocalFields) {
    const auto t = at(2026, 12, 17, 18h, 59min, 15s);
    const std::pair<seconds, const char*> cases[] = {
        {-5h, "2026-12-17T13:59:15-05:00"},
        {5h + 30min, "2026-12-18T00:29:15+05:30"},
        {-30min, "2026-12-17T18:29:15-00:30"},
        {-19h, "2026-12-16T23:59:15-19:00"},
    };
    for (const auto& [offset, text] : cases) EXPECT_EQ(base::rfc3339(t, offset), text);
    EXPECT_EQ(base::rfc3339_utc(at(1969, 12, 31, 23h, 59min, 59s, 500ms)), "1969-12-31T23:59:59.500+00:00");
}

TEST(Rfc3339, LocalFormUsesTheZoneOffsetAtThatInstant) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(base::rfc3339_local(at(2026, 12, 17, 18h, 0min, 0s)), "2026-12-17T13:00:00-05:00");
    EXPECT_EQ(base::rfc3339_local(at(2026, 7, 1, 18h, 0min, 0s)), "2026-07-01T14:00:00-04:00");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(Rfc3339, ParsesZuluAndOffsets) {
    const auto t = at(2026, 12, 17, 18h, 59min, 15s);
    const std::pair<const char*, base::SysTime> cases[] = {
        {"2026-12-17T18:59:15Z", t},
        {"2026-12-17t18:59:15z", t},
        {"2026-12-17 18:59:15+00:00", t},
        {"2026-12-17T13:59:15-05:00", t},
        {"2026-12-18T00:29:15+05:30", t},
        {"2026-12-17T18:59:15.5Z", t + 500ms},
        {"2026-12-17T18:59:15.123456789123Z", t + 123456789ns},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0h, 0min, 0s)},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = base::parse_rfc3339(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, expected) << text;
    }
    auto with_offset = base::parse_rfc3339_with_offset("2026-12-17T13:59:15-05:00");
    ASSERT_TRUE(with_offset);
    EXPECT_EQ(with_offset->offset, -5h);
    // What is written reads back to the same instant.
    for (auto offset : {0s, seconds(-5h), seconds(5h + 45min)}) {
        auto written = base::rfc3339(t + 7us, offset);
        EXPECT_EQ(*base::parse_rfc3339(written), t + 7us) << written;
    }
}

TEST(Rfc3339, RefusesMalformedTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "premature end of input"},
        {"2026-12-17T18:59:15", "premature end of input"},
        {"2026-12-17T18:59:15.", "premature end of input"},
        {"2026-12-17X18:59:15Z", "input contains invalid characters"},
        {"2026-12-17T18:59:15+0500", "input contains invalid characters"},
        {"2026-13-01T00:00:00Z", "input is out of range"},
        {"2026-02-29T00:00:00Z", "input is out of range"},
        {"2026-12-17T24:00:00Z", "input is out of range"},
        {"2026-12-17T23:59:60Z", "input is out of range"},
        {"2026-12-17T18:59:15+24:00", "input is out of range"},
        {"2026-12-17T18:59:15Zx", "trailing input"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = base::parse_rfc3339(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), message) << text;
    }
}

TEST(Rfc3339, NowReadsTheProcessClock) {
    base::ScopedManualClock manual(at(2030, 1, 2, 3h, 4min, 5s));
    EXPECT_EQ(base::now_rfc3339_utc(), "2030-01-02T03:04:05+00:00");
    manual->advance(250ms);
    EXPECT_EQ(base::now_rfc3339_utc(), "2030-01-02T03:04:05.250+00:00");
}

}  // namespace
