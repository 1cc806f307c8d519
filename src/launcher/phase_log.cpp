/*
 * Turns one run's progress notices into log lines. observe tracks the current phase word, when it
 * started and its latest byte counts; when the word changes, it logs the phase that just ended.
 * finish logs the open phase and the time since construction, with the error if the run failed.
 */
#include "launcher/phase_log.h"

#include "core/log.h"
#include "core/progresso.h"

#include <chrono>

namespace cm::launcher {

namespace {

long long milliseconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The words that end a run: they have no duration of their own.
bool final_phase(std::string_view fase)
{
    return fase == k_fase_pronto || fase == k_fase_offline || fase == k_fase_erro;
}

}

PhaseLog::PhaseLog(Clock::time_point start)
    : m_start(start)
    , m_phase_start(start)
{
}

void PhaseLog::close_phase(Clock::time_point now)
{
    // The final words (pronto, offline, erro) are never timed, so closing them logs nothing.
    if (m_phase.empty() || final_phase(m_phase))
        return;
    // Byte counts appear only when the phase's last notice had a positive total.
    if (m_total > 0)
        notef("fase %s: %d ms, %d de %d bytes", m_phase, milliseconds(now - m_phase_start), m_feito, m_total);
    else
        notef("fase %s: %d ms", m_phase, milliseconds(now - m_phase_start));
}

void PhaseLog::observe(std::string_view fase, std::int64_t feito, std::int64_t total, Clock::time_point now)
{
    if (fase != m_phase) {
        close_phase(now);
        m_phase = fase;
        m_phase_start = now;
    }
    m_feito = feito;
    m_total = total;
}

void PhaseLog::finish(Status const& result, Clock::time_point now)
{
    close_phase(now);
    m_phase.clear();
    if (result)
        notef("atualizacao terminou em %d ms", milliseconds(now - m_start));
    else
        notef("atualizacao falhou em %d ms: %v", milliseconds(now - m_start), result.error());
}

}
