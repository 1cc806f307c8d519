#pragma once

#include "core/context.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cm::update {

struct Limits;

// Whether an answer with this status may be worth asking again: the server's own trouble (5xx), a
// request that timed out on its side (408), or too many requests (429).
bool is_passing_status(int status);

// The wait before retry number `retry` (1 for the first): `backoff_first` doubled for each retry
// before it, at most `backoff_max`, plus `jitter` (0 to 1) times a quarter of that.
Clock::duration backoff(Limits const& limits, int retry, double jitter);

// The delay that a Retry-After header asks for: delta-seconds, or an HTTP date measured from `now`.
// Nothing for a value that is neither; a date in the past is no wait.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

// "bytes FIRST-LAST/LENGTH" of a Content-Range header; nothing for any other form.
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t length = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

}
