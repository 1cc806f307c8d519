#include "transfer/inflight.h"

#include <algorithm>

namespace cm::transfer {

InFlight::InFlight(Settings settings, Clock::time_point start)
    : m_settings(settings)
    , m_level(std::clamp(settings.first, 1, std::max(settings.most, 1)))
    , m_best_level(m_level)
    , m_window_start(start)
{
    m_settings.most = std::max(settings.most, 1);
}

void InFlight::round_trip(Clock::duration taken)
{
    // Smoothed as TCP smooths its own: one eighth of each new sample.
    m_round_trip = m_round_trip ? *m_round_trip + (taken - *m_round_trip) / 8 : taken;
    m_least_round_trip = m_least_round_trip ? std::min(*m_least_round_trip, taken) : taken;
}

Clock::duration InFlight::window() const
{
    if (!m_round_trip)
        return m_settings.min_window;
    return std::max(m_settings.min_window, *m_round_trip * m_settings.window_round_trips);
}

void InFlight::change(int level)
{
    level = std::clamp(level, 1, m_settings.most);
    m_settling = level != m_level;
    m_level = level;
}

int InFlight::raised(int level) const
{
    return far() ? m_settings.most : level;
}

int InFlight::sample(Clock::time_point now, std::int64_t bytes)
{
    auto const elapsed = now - m_window_start;
    if (elapsed < window())
        return m_level;
    double const rate = static_cast<double>(bytes - m_window_bytes) / std::chrono::duration<double>(elapsed).count();
    m_window_start = now;
    m_window_bytes = bytes;
    if (m_settling) {
        m_settling = false;
        return m_level;
    }
    if (!m_best) {
        m_best = rate;
        m_best_level = m_level;
        change(raised(m_level * 2));
        if (m_level == m_best_level)
            m_phase = Phase::Hold;
        return m_level;
    }
    if (m_phase == Phase::Climb) {
        if (rate > *m_best * (1 + m_settings.gain)) {
            m_best = rate;
            m_best_level = m_level;
            change(raised(m_level * 2));
            if (m_level == m_best_level)
                m_phase = Phase::Hold;
        } else {
            // No better than fewer requests: back to the level that gave the best. Except on a far link,
            // which keeps the ceiling: there the fall that follows a change of what the run fetches is
            // seen only a window later, and its windows last seconds.
            if (far())
                m_best_level = m_level;
            else
                change(m_best_level);
            m_phase = Phase::Hold;
            m_held = 0;
        }
        return m_level;
    }
    // Holding.
    if (rate < *m_best * (1 - m_settings.drop)) {
        // What the run fetches, or the link, changed: climb again from here against today's rate.
        m_best = rate;
        m_best_level = m_level;
        m_phase = Phase::Climb;
        change(raised(m_level * 2));
        if (m_level == m_best_level)
            m_phase = Phase::Hold;
        m_held = 0;
        return m_level;
    }
    // The best stands for the level held, as it goes now.
    if (rate > *m_best)
        m_best = rate;
    if (++m_held >= m_settings.hold_windows && m_level < m_settings.most) {
        m_held = 0;
        m_best = rate;
        m_best_level = m_level;
        m_phase = Phase::Climb;
        change(m_level + std::max(1, m_level / 4));
    }
    return m_level;
}

}
