#pragma once

#include "core/context.h"
#include "core/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cm::launcher {

// Notes in the log file how long each phase of one update run took, from the progress notices the run
// sends. Standard error doesn't get these lines. Used by one task at a time.
class PhaseLog {
public:
    explicit PhaseLog(Clock::time_point start = Clock::now());

    // Called with every notice, in order: a new phase word closes the phase before it.
    void observe(std::string_view fase, std::int64_t feito, std::int64_t total, Clock::time_point now = Clock::now());

    // Closes the run: the last open phase and the whole run's time, and how it ended.
    void finish(Status const& result, Clock::time_point now = Clock::now());

private:
    void close_phase(Clock::time_point now);

    Clock::time_point m_start;
    Clock::time_point m_phase_start;
    std::string m_phase;
    std::int64_t m_feito = 0;
    std::int64_t m_total = 0;
};

}
