/*
 * Keeps the list of sources, with each one's requests in flight, failures in a row and return
 * time, behind one mutex. `choose` picks a source and counts a request there, `report` or `blame`
 * records how it ended, and `fail_locked` pushes the source's return time out while keeping at
 * least one source healthy. Every public method takes the lock itself; the `_locked` helpers
 * expect it already held. An index stays meaningful only until `reset` replaces the list.
 */
#include "transfer/mirrors.h"

#include <algorithm>

namespace cm::transfer {

MirrorSet::MirrorSet(std::string origin, Backoff backoff, Now now)
    : m_now(std::move(now))
    , m_backoff(backoff)
{
    m_sources.push_back(Source { std::move(origin) });
}

void MirrorSet::reset(std::string origin, std::vector<std::string> const& mirrors, Backoff backoff)
{
    // The new list is built before the lock is taken, so the lock covers only the swap.
    std::vector<Source> sources;
    sources.push_back(Source { std::move(origin) });
    for (auto const& m : mirrors) {
        if (std::none_of(sources.begin(), sources.end(), [&](Source const& s) { return s.text == m; }))
            sources.push_back(Source { m });
    }
    std::lock_guard lock(m_mutex);
    m_sources = std::move(sources);
    m_backoff = backoff;
    // A `report` for a request chosen before the reset lands on whatever source now has that
    // index, or is ignored past the end.
    m_next = 0;
}

bool MirrorSet::healthy_locked(std::size_t index, Clock::time_point now) const { return now >= m_sources[index].aside_until; }

std::size_t MirrorSet::choose(std::optional<std::size_t> failed_at)
{
    std::lock_guard lock(m_mutex);
    auto const now = m_now();
    std::size_t const n = m_sources.size();
    auto const eligible = [&](std::size_t i, bool avoid_failed) { return healthy_locked(i, now) && !(avoid_failed && failed_at && *failed_at == i); };
    // A retry avoids the source it failed at only when another one can take it.
    bool avoid = false;
    if (failed_at) {
        // Looks for any healthy source other than `failed_at`; finding none lets the retry go back
        // to the source that failed.
        for (std::size_t i = 0; i < n && !avoid; ++i)
            avoid = eligible(i, true);
    }
    std::optional<std::size_t> best;
    // The scan starts at `m_next`, and the strict `<` keeps the first of equals. With in-flight
    // counts {1, 0, 0} and `m_next` 2, the order is 2, 0, 1, so source 2 wins its tie with source
    // 1.
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t const i = (m_next + k) % n;
        if (!eligible(i, avoid))
            continue;
        if (!best || m_sources[i].in_flight < m_sources[*best].in_flight)
            best = i;
    }
    // `report` never leaves every source aside; this covers a set whose clock went back.
    std::size_t const chosen = best.value_or(0);
    m_sources[chosen].in_flight += 1;
    m_next = (chosen + 1) % n;
    return chosen;
}

void MirrorSet::report(std::size_t index, Outcome outcome)
{
    std::lock_guard lock(m_mutex);
    if (index >= m_sources.size())
        return;
    Source& s = m_sources[index];
    // Clamped at zero, so an extra report cannot drive the count negative.
    s.in_flight = std::max(0, s.in_flight - 1);
    switch (outcome) {
    case Outcome::Abandoned:
        return;
    case Outcome::Success:
        s.failures = 0;
        return;
    case Outcome::Failure:
    case Outcome::WrongBytes:
        break;
    }
    fail_locked(index);
}

void MirrorSet::blame(std::size_t index)
{
    std::lock_guard lock(m_mutex);
    if (index < m_sources.size())
        fail_locked(index);
}

void MirrorSet::fail_locked(std::size_t index)
{
    Source& s = m_sources[index];
    auto const now = m_now();
    // The back-off doubles with each failure in a row; the shift stops well before it could overflow.
    s.failures = std::min(s.failures + 1, 30);
    auto wait = m_backoff.first;
    // With `first` 5 s and a third failure in a row, the wait goes 5, 10, 20 s. The loop stops
    // once `max` is reached.
    for (int i = 1; i < s.failures && wait < m_backoff.max; ++i)
        wait *= 2;
    wait = std::min(wait, m_backoff.max);
    // A failure of a request sent before the source was set aside does not push its return further.
    s.aside_until = std::max(s.aside_until, now + wait);
    bool const any_healthy = std::any_of(m_sources.begin(), m_sources.end(), [&](Source const& x) { return now >= x.aside_until; });
    // Source 0 keeps its failure count, so its next failure sets it aside for longer still.
    if (!any_healthy)
        m_sources[0].aside_until = now;
}

bool MirrorSet::another_first(std::size_t index) const
{
    std::lock_guard lock(m_mutex);
    auto const now = m_now();
    for (std::size_t i = 0; i < m_sources.size(); ++i) {
        if (i != index && healthy_locked(i, now))
            return true;
    }
    return false;
}

bool MirrorSet::healthy(std::size_t index) const
{
    std::lock_guard lock(m_mutex);
    return index < m_sources.size() && healthy_locked(index, m_now());
}

std::string MirrorSet::source(std::size_t index) const
{
    std::lock_guard lock(m_mutex);
    // Unlike the other accessors, this one throws std::out_of_range on an index past the end.
    return m_sources.at(index).text;
}

std::optional<std::size_t> MirrorSet::find(std::string const& text) const
{
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_sources.size(); ++i) {
        if (m_sources[i].text == text)
            return i;
    }
    return std::nullopt;
}

std::size_t MirrorSet::size() const
{
    std::lock_guard lock(m_mutex);
    return m_sources.size();
}

}
