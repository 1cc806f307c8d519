#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Times as RFC 3339 writes them ("2026-12-17T07:24:01Z"), for documents that carry a moment in time.
namespace cm {

// The moment that an RFC 3339 date-time names, to the second: a full date, "T" (or "t" or a blank),
// a full time with optional fractional seconds (dropped), and "Z" (or "z") or a numeric offset
// "+hh:mm"/"-hh:mm". Nothing may stand before or after it. A leap second (":60") counts as the first
// second of the next minute. Nothing when the text is anything else, an impossible date included.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

// The moment in UTC, "YYYY-MM-DDThh:mm:ssZ". Years outside 0000 to 9999 are clamped to those ends.
std::string format_rfc3339_utc(std::chrono::sys_seconds moment);

}
