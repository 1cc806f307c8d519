#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/format.h"
#include "transfer/limits.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cm::net {
class Response;
}

// How retries work: every request of a run goes through `retrying`, which asks `wait_before` whether
// and when to try again.
namespace cm::transfer {

// Whether an answer with this status may be worth asking again: the server's own trouble (5xx), a
// request that timed out on its side (408), or too many requests (429).
bool is_passing_status(int status);

// The wait before retry number `retry` (1 for the first): `backoff_first` doubled for each retry
// before it, at most `backoff_max`, plus `jitter` (0 to 1) times a quarter of that.
Clock::duration backoff(Limits const& limits, int retry, double jitter);

// A status that a later attempt may not get (see is_passing_status).
Error const& err_passing_status();

// What one attempt tells the retry driver beside its error, which it leaves whole: how long the
// answer asked to wait, and whether the source that failed has been set aside while another one can
// take the request.
struct Attempt {
    // The wait that the answer's Retry-After asked for.
    std::optional<Clock::duration> retry_after;
    // The base URL of the source that failed, set only when another source is healthy: the retry goes
    // there at once (see SourceUse::failed in transfer/request.h).
    std::optional<std::string> failed_source;
};

// Any other status than the one asked for. Always returned wrapped.
Error const& err_unexpected_status();

// The error of an answer other than the one asked for, named after `nome`; the body is closed. A status
// that a later attempt may not get wraps err_passing_status, with the wait that a Retry-After asked for
// in `attempt`; any other wraps err_unexpected_status.
Error status_error(net::Response& response, std::string const& nome, Attempt& attempt);

// Which failures a request tries again after: every passing one (files, ranges, chunks), or only a
// pause (documents: a server that fails one fails the run, and the player's retry asks again).
enum class Retries { Passing,
    PauseOnly };

// The one decision on another attempt, for every request of a run: how long to wait before retry
// number `retry` (1 for the first) of `nome` after `err` (a Retry-After's wait when `attempt` holds
// one, up to limits.retry_after_cap), or nothing when there is to be no retry: the failure is not a
// passing one (a lost connection or a passing status), the run has ended, `retry` is past
// limits.max_retries, or the run's deadline would pass first. Any failure of one source while another
// could take the request (`attempt.failed_source`) is passing, and its retry goes there without a
// wait. A wait is logged. A transfer stopped by a pause (net::err_paused) goes again at
// once, with no wait and no count (counts_as_retry); under Retries::PauseOnly nothing else is tried again.
std::optional<Clock::duration> wait_before(Context const& ctx, Limits const& limits, std::string const& nome, Error const& err, int retry,
    Attempt const& attempt, Retries rule = Retries::Passing);

// The delay that a Retry-After header asks for: delta-seconds, or an HTTP date measured from `now`.
// Nothing for a value that is neither; a date in the past is no wait.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

// An attempt that fails with this is tried again at once, without counting as a retry: the answer was
// not the rest of the file asked for, and the next attempt asks for the whole file, so it cannot
// repeat.
Error const& err_start_over();

// Whether a failure counts against limits.max_retries: a pause (net::err_paused) does not.
bool counts_as_retry(Error const& err);

// Runs `try_once` (called with a fresh Attempt, to fill) until it succeeds or wait_before (under `rule`) decides
// against another attempt, sleeping the waits; `nome` names the request in the log and in the error of
// a run that ends during a wait. The result is that of the last attempt.
template<typename TryOnce>
auto retrying(Context const& ctx, Limits const& limits, std::string const& nome, Retries rule, TryOnce&& try_once)
    -> decltype(try_once(std::declval<Attempt&>()))
{
    for (int retries = 0;;) {
        Attempt attempt;
        auto result = try_once(attempt);
        if (result)
            return result;
        if (is(result.error(), err_start_over()))
            continue;
        auto const wait = wait_before(ctx, limits, nome, result.error(), retries + 1, attempt, rule);
        if (!wait)
            return result;
        if (counts_as_retry(result.error()))
            ++retries;
        if (!ctx.sleep_for(*wait))
            return fail(errorf("%s: %w", nome, *ctx.err()));
    }
}

template<typename TryOnce>
auto retrying(Context const& ctx, Limits const& limits, std::string const& nome, TryOnce&& try_once)
    -> decltype(try_once(std::declval<Attempt&>()))
{
    return retrying(ctx, limits, nome, Retries::Passing, std::forward<TryOnce>(try_once));
}

}
