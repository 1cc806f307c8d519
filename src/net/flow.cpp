/*
 * Implements the byte-rate cap and pause switch shared by a client's requests. TokenBucket refills
 * lazily up to its depth; Flow guards one bucket and the pause flag with one mutex and wakes all
 * waiters on each change. Bytes are counted after they arrive, so the bucket may go into debt that
 * await_tokens waits out.
 */
#include "net/flow.h"

#include <algorithm>
#include <cmath>

namespace cm::net {

using namespace std::chrono_literals;

namespace {

// How long a wait lasts at most before the context is looked at again: the context has no way to
// wake a waiter, so this bounds how late an ended run is noticed.
constexpr Clock::duration k_context_check = 50ms;

}

Error const& err_paused()
{
    static Error const e("transfer paused");
    return e;
}

// At 1000 bytes/s the depth is 50; rates under 40 give 1.
std::int64_t TokenBucket::depth() const { return std::max<std::int64_t>(m_rate / 20, 1); }

void TokenBucket::refill(Clock::time_point now)
{
    // Without a cap nothing is tracked; a time not after m_last earns nothing and never moves it
    // back.
    if (m_rate == 0 || now <= m_last)
        return;
    double const earned = std::chrono::duration<double>(now - m_last).count() * static_cast<double>(m_rate);
    m_tokens = std::min(m_tokens + earned, static_cast<double>(depth()));
    m_last = now;
}

void TokenBucket::set_rate(std::int64_t bytes_per_second, Clock::time_point now)
{
    bytes_per_second = std::max<std::int64_t>(bytes_per_second, 0);
    // Leaving no cap, old tokens mean nothing: the bucket starts full, clocked from now.
    if (m_rate == 0) {
        m_rate = bytes_per_second;
        m_tokens = static_cast<double>(depth());
        m_last = now;
        return;
    }
    // Earns the time so far at the old rate, then clips to the new depth.
    refill(now);
    m_rate = bytes_per_second;
    m_tokens = std::min(m_tokens, static_cast<double>(depth()));
}

Clock::duration TokenBucket::wait(Clock::time_point now)
{
    if (m_rate == 0)
        return Clock::duration::zero();
    refill(now);
    if (m_tokens >= 1)
        return Clock::duration::zero();
    // Debt plus one byte at the rate: tokens -0.5 at 1000 bytes/s gives 1.5 ms, rounded up so the
    // wait is never short.
    double const seconds = (1 - m_tokens) / static_cast<double>(m_rate);
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

void TokenBucket::take(std::int64_t bytes, Clock::time_point now)
{
    if (m_rate == 0)
        return;
    refill(now);
    m_tokens -= static_cast<double>(bytes);
}

double TokenBucket::tokens(Clock::time_point now)
{
    refill(now);
    return m_tokens;
}

void Flow::set_rate(std::int64_t bytes_per_second)
{
    {
        std::lock_guard lock(m_mutex);
        m_bucket.set_rate(bytes_per_second, Clock::now());
    }
    m_changed.notify_all();
}

std::int64_t Flow::rate() const
{
    std::lock_guard lock(m_mutex);
    return m_bucket.rate();
}

void Flow::pause()
{
    {
        std::lock_guard lock(m_mutex);
        m_paused = true;
    }
    m_changed.notify_all();
}

void Flow::resume()
{
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
    }
    m_changed.notify_all();
}

bool Flow::paused() const
{
    std::lock_guard lock(m_mutex);
    return m_paused;
}

Expected<bool> Flow::await_tokens(Context const& ctx)
{
    std::unique_lock lock(m_mutex);
    bool waited = false;
    while (true) {
        // Pause is checked first, so a paused flow fails even with tokens at hand.
        if (m_paused)
            return fail(err_paused());
        if (auto err = ctx.err())
            return fail(*err);
        auto const wait = m_bucket.wait(Clock::now());
        if (wait == Clock::duration::zero())
            return waited;
        waited = true;
        // The sleep is capped so an ended context is seen within 50 ms even with no notify.
        m_changed.wait_for(lock, std::min(wait, k_context_check));
    }
}

bool Flow::has_tokens()
{
    std::lock_guard lock(m_mutex);
    return !m_paused && m_bucket.wait(Clock::now()) == Clock::duration::zero();
}

void Flow::take(std::int64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_bucket.take(bytes, Clock::now());
}

Status Flow::await_resumed(Context const& ctx)
{
    std::unique_lock lock(m_mutex);
    while (m_paused) {
        if (auto err = ctx.err())
            return fail(*err);
        m_changed.wait_for(lock, k_context_check);
    }
    return {};
}

}
