/*
 * Decides whether a failed request goes again and how long to wait first. status_error turns an
 * unwanted status into a wrapped error and records Retry-After in the Attempt; SourceUse::failed
 * may record a failed source there. wait_before reads both: a failed source means an immediate
 * retry elsewhere, Retry-After replaces the backoff, and a wait that would reach the context's
 * deadline means no retry.
 */
#include "transfer/retry.h"

#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "net/client.h"
#include "net/flow.h"
#include "net/http_date.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <string>

namespace cm::transfer {

namespace {

double jitter()
{
    // Each thread seeds its own generator once, so threads never share its state.
    thread_local std::mt19937_64 random { std::random_device {}() };
    return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

}

bool is_passing_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

Error const& err_start_over()
{
    static Error const e("resposta nao continua o arquivo");
    return e;
}

Error const& err_passing_status()
{
    static Error const e("status passageiro");
    return e;
}

Error const& err_unexpected_status()
{
    static Error const e("status inesperado");
    return e;
}

Error status_error(net::Response& response, std::string const& nome, Attempt& attempt)
{
    int const status = response.status();
    auto const wait_header = response.header("Retry-After");
    // The header is read before the response is closed.
    response.close();
    std::string message = format("servidor respondeu %d para %s", status, nome);
    // Statuses that do not pass leave attempt.retry_after as it was.
    if (!is_passing_status(status))
        return Error::wrapping(std::move(message), err_unexpected_status());
    if (wait_header)
        attempt.retry_after = parse_retry_after(*wait_header, std::chrono::system_clock::now());
    return Error::wrapping(std::move(message), err_passing_status());
}

// A pause is the only error that does not count as a retry.
bool counts_as_retry(Error const& err) { return !is(err, net::err_paused()); }

std::optional<Clock::duration> wait_before(Context const& ctx, Limits const& limits, std::string const& nome, Error const& err, int retry,
    Attempt const& attempt, Retries rule)
{
    // A pause is no failure: the request goes again at once, whatever the count, and its `get` waits
    // for the resume.
    if (is(err, net::err_paused()))
        return ctx.done() ? std::nullopt : std::optional<Clock::duration>(Clock::duration::zero());
    if (rule == Retries::PauseOnly)
        return std::nullopt;
    bool const elsewhere = attempt.failed_source.has_value();
    // A recorded failed source makes any error worth another try.
    bool const passing = elsewhere || is(err, net::err_connection()) || is(err, err_passing_status());
    // With max_retries 3, retry 4 stops.
    if (!passing || ctx.done() || retry > limits.max_retries)
        return std::nullopt;
    // Another source is healthy: nothing says it must wait for the one that failed.
    if (elsewhere) {
        logf("%s: %v (em %s); nova tentativa (%d de %d) em outra fonte", nome, err, *attempt.failed_source, retry, limits.max_retries);
        return Clock::duration::zero();
    }
    Clock::duration wait = backoff(limits, retry, jitter());
    if (attempt.retry_after)
        wait = std::min<Clock::duration>(*attempt.retry_after, limits.retry_after_cap);
    if (auto deadline = ctx.deadline(); deadline && Clock::now() + wait >= *deadline)
        return std::nullopt;
    logf("%s: %v; nova tentativa (%d de %d) em %d ms", nome, err, retry, limits.max_retries,
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    return wait;
}

Clock::duration backoff(Limits const& limits, int retry, double jitter)
{
    auto delay = std::chrono::duration_cast<Clock::duration>(limits.backoff_first);
    auto const ceiling = std::chrono::duration_cast<Clock::duration>(limits.backoff_max);
    // Doubling stops at the ceiling, which keeps large retry counts from overflowing. With
    // backoff_first 1 s, backoff_max 30 s and retry 3, the delay is 4 s.
    for (int i = 1; i < retry && delay < ceiling; ++i)
        delay *= 2;
    delay = std::min(delay, ceiling);
    jitter = std::clamp(jitter, 0.0, 1.0);
    // Jitter adds up to a quarter of the delay: 4 s with jitter 0.5 gives 4.5 s.
    return delay + std::chrono::duration_cast<Clock::duration>(delay * (jitter / 4));
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    // A plain count of seconds is tried first, then an HTTP date.
    if (auto seconds = parse_decimal(value))
        return std::chrono::seconds(*seconds);
    auto const when = net::parse_http_date(value);
    if (!when)
        return std::nullopt;
    auto const wait = *when - now;
    // A date already past gives zero; part of a second rounds up, so 1.2 s gives 2 s.
    return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(wait));
}

}
