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

private:
    std::optional<Clock::time_point> m_last;
};

}
