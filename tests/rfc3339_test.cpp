#include "core/rfc3339.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(Rfc3339, ParsesTheDateTimesItShouldAndNothingElse)
{
    sys_seconds const base = sys_days(year(2026) / December / 17) + hours(7) + minutes(24) + seconds(1);
    struct Case {
        char const* label;
        char const* text;
        std::optional<sys_seconds> moment;
    } const cases[] = {
        { "UTC", "2026-12-17T07:24:01Z", base },
        { "lower-case t and z", "2026-12-17t07:24:01z", base },
        { "blank between date and time", "2026-12-17 07:24:01Z", base },
        { "fraction dropped", "2026-12-17T07:24:01.999999Z", base },
        { "positive offset", "2026-12-17T09:24:01+02:00", base },
        { "negative offset crossing midnight", "2026-12-16T23:54:01-07:30", base },
        { "zero offset", "2026-12-17T07:24:01+00:00", base },
        { "leap day", "2024-02-29T00:00:00Z", sys_days(year(2024) / February / 29) },
        { "leap second is the next minute's first", "2016-12-31T23:59:60Z", sys_days(year(2017) / January / 1) },
        { "epoch", "1970-01-01T00:00:00Z", sys_seconds {} },
        { "empty", "", std::nullopt },
        { "date only", "2026-12-17", std::nullopt },
        { "no zone", "2026-12-17T07:24:01", std::nullopt },
        { "29 February of a common year", "2026-02-29T00:00:00Z", std::nullopt },
        { "month 13", "2026-13-01T00:00:00Z", std::nullopt },
        { "hour 24", "2026-12-17T24:00:00Z", std::nullopt },
        { "minute 60", "2026-12-17T07:60:00Z", std::nullopt },
        { "second 61", "2026-12-17T07:24:61Z", std::nullopt },
        { "empty fraction", "2026-12-17T07:24:01.Z", std::nullopt },
        { "offset without colon", "2026-12-17T07:24:01+0200", std::nullopt },
        { "offset hour 24", "2026-12-17T07:24:01+24:00", std::nullopt },
        { "short offset", "2026-12-17T07:24:01+02", std::nullopt },
        { "text after the zone", "2026-12-17T07:24:01Zx", std::nullopt },
        { "blank before", " 2026-12-17T07:24:01Z", std::nullopt },
        { "one-digit month", "2026-1-17T07:24:01Z", std::nullopt },
        { "sign in a field", "2026-+1-17T07:24:01Z", std::nullopt },
        { "other separator", "2026/12/17T07:24:01Z", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::parse_rfc3339(c.text), c.moment) << c.text;
    }
}

TEST(Rfc3339, FormatsUtcAndReadsItBack)
{
    sys_seconds const moments[] = {
        sys_seconds {},
        sys_days(year(2026) / December / 17) + hours(7) + minutes(24) + seconds(1),
        sys_days(year(2000) / February / 29) + hours(23) + minutes(59) + seconds(59),
        sys_days(year(2038) / January / 19) + hours(3) + minutes(14) + seconds(8),
    };
    for (auto const& m : moments) {
        std::string const text = cm::format_rfc3339_utc(m);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.size(), 20u);
        EXPECT_EQ(text.back(), 'Z');
        EXPECT_EQ(cm::parse_rfc3339(text), m);
    }
    EXPECT_EQ(cm::format_rfc3339_utc(sys_days(year(2026) / March / 5) + hours(4) + minutes(3) + seconds(2)), "2026-03-05T04:03:02Z");
    EXPECT_EQ(cm::format_rfc3339_utc(sys_days(year(12000) / January / 1)), "9999-12-31T23:59:59Z");
}

}
