#include "core/rfc3339.h"

#include <cstdio>

namespace cm {

namespace {

// Reads exactly `width` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width)
{
    if (at + width > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}

std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text)
{
    using namespace std::chrono;
    // "YYYY-MM-DDThh:mm:ss" is 19 characters; a zone follows, and fractional seconds may come first.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        return std::nullopt;
    auto const y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto const h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s)
        return std::nullopt;
    year_month_day const date { year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d)) };
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;

    std::size_t at = 19;
    if (text[at] == '.') {
        std::size_t const first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == first)
            return std::nullopt;
    }
    if (at >= text.size())
        return std::nullopt;

    minutes offset { 0 };
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        auto const oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
        if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (text[at] == '-')
            offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;

    // The local time minus its offset is UTC.
    return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
}

std::string format_rfc3339_utc(std::chrono::sys_seconds moment)
{
    using namespace std::chrono;
    auto const lowest = sys_days(year(0) / January / 1);
    auto const highest = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59);
    if (moment < lowest)
        moment = lowest;
    if (moment > highest)
        moment = highest;
    auto const day_start = floor<days>(moment);
    year_month_day const date(day_start);
    hh_mm_ss const time(moment - day_start);
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()));
    return out;
}

}
