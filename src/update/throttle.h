#pragma once

#include "core/context.h"

#include <optional>

namespace cm::update {

// Spaces the download reports of one file: the first chunk always reports, later ones only when strictly
// more than 100 ms have passed since the last report, on a monotonic clock.
class ReportThrottle {
public:
    static constexpr Clock::duration k_interval = std::chrono::milliseconds(100);

    // Whether a chunk that arrives at `now` reports; when it does, `now` becomes the last report time.
    bool due(Clock::time_point now)
    {
        if (m_last && now - *m_last <= k_interval)
            return false;
        m_last = now;
        return true;
    }

    // A report made at `now` whether or not it was due (a file's first chunk reports at once).
    void reported(Clock::time_point now) { m_last = now; }

    // The first moment at which a chunk would report again: strictly more than the interval after the
    // last report, or now when nothing has reported yet.
    Clock::time_point next_due() const { return m_last ? *m_last + k_interval + Clock::duration(1) : Clock::now(); }

private:
    std::optional<Clock::time_point> m_last;
};

}
