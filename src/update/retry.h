#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cm::net {
class Response;
}

namespace cm::update {

struct Limits;

// Whether an answer with this status may be worth asking again: the server's own trouble (5xx), a
// request that timed out on its side (408), or too many requests (429).
bool is_passing_status(int status);

// The wait before retry number `retry` (1 for the first): `backoff_first` doubled for each retry
// before it, at most `backoff_max`, plus `jitter` (0 to 1) times a quarter of that.
Clock::duration backoff(Limits const& limits, int retry, double jitter);

// A status that a later attempt may not get (see is_passing_status).
Error const& err_passing_status();

// The error of an answer other than the one asked for, named after `nome`; the body is closed. A status
// that a later attempt may not get wraps err_passing_status, with the wait that a Retry-After asked for
// in `retry_after`.
Error status_error(net::Response& response, std::string const& nome, std::optional<Clock::duration>& retry_after);

// The one decision on another attempt, for every request of a run: how long to wait before retry
// number `retry` (1 for the first) of `nome` after `err` (a Retry-After's wait when the answer asked for
// one, up to limits.retry_after_cap), or nothing when there is to be no retry: the failure is not a
// passing one (a lost connection or a passing status), the run has ended, `retry` is past
// limits.max_retries, or the run's deadline would pass first. A wait is logged. A transfer stopped by a
// pause (net::err_paused) goes again at once, with no wait and no count: the caller does not count it.
std::optional<Clock::duration> wait_before(Context const& ctx, Limits const& limits, std::string const& nome, Error const& err, int retry,
    std::optional<Clock::duration> retry_after);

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
