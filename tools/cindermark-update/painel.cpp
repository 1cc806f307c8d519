/*
 * Formats byte counts and durations, and turns update notices into either a bar redrawn in place
 * on a terminal or plain lines on any other stream. aviso is the entry point. It decides by phase
 * whether a notice feeds the bar, limits how often the bar is redrawn, and hands the drawing to
 * desenha, which works out the fraction, speed and time left from the phase's start time. The
 * shared state records which phase owns the bar, when that phase started, when it was last drawn
 * and whether a bar line is still open. encerra closes that line before any plain message is
 * printed.
 */
#include "cindermark-update/painel.h"

#include <algorithm>
#include <chrono>

namespace cm::headless {

std::string bytes_legiveis(std::int64_t n)
{
    char buf[32];
    if (n < 1024) {
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
        return buf;
    }
    static char const* const unidades[] = { "KiB", "MiB", "GiB", "TiB" };
    double v = static_cast<double>(n);
    int u = -1;
    // Divides by 1024 while a larger unit exists. For example, 1536 becomes 1.5 with u = 0, which
    // gives "1.5 KiB". Every value that reaches this loop is at least 1024, so u ends at 0 or
    // above.
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    // From GiB upward, values below 10 get two decimals. For example, 2147483648 ends as v = 2
    // with u = 2, which prints "2.00 GiB".
    std::snprintf(buf, sizeof buf, v < 10 && u >= 2 ? "%.2f %s" : "%.1f %s", v, unidades[u]);
    return buf;
}

std::string duracao(std::int64_t segundos)
{
    char buf[32];
    segundos = std::max<std::int64_t>(segundos, 0);
    // For example, 3723 seconds gives h = 1, m = 2 and s = 3, printed as "1:02:03". Without hours,
    // 125 seconds prints as "2:05".
    long long const h = segundos / 3600, m = segundos / 60 % 60, s = segundos % 60;
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
    return buf;
}

void Painel::desenha(std::string const& texto, std::int64_t feito, std::int64_t total, Clock::time_point agora)
{
    // A total of zero or less counts as complete, so the bar shows 100% instead of dividing by
    // zero.
    double const fracao = total > 0 ? std::clamp(static_cast<double>(feito) / static_cast<double>(total), 0.0, 1.0) : 1.0;
    double const segundos = std::chrono::duration<double>(agora - m_inicio).count();
    // During the first 0.2 s the speed is left at 0, so an early burst does not show a huge rate;
    // speed and time left then show "--".
    double const velocidade = segundos > 0.2 ? static_cast<double>(feito) / segundos : 0;
    // Rounds the seconds left to the nearest second. For example, 150 MiB left at 5 MiB/s gives
    // "0:30".
    std::string resto = velocidade > 0 ? duracao(static_cast<std::int64_t>(static_cast<double>(total - feito) / velocidade + 0.5)) : "--:--";
    std::string linha = texto + " " + std::to_string(static_cast<int>(fracao * 100)) + "%  " + bytes_legiveis(feito) + " / "
        + bytes_legiveis(total) + "  " + (velocidade > 0 ? bytes_legiveis(static_cast<std::int64_t>(velocidade)) + "/s" : "--") + "  faltam "
        + resto;
    if (m_terminal) {
        constexpr int largura = 24;
        // For example, a fraction of 0.25 gives 6 '#' followed by 18 '.'.
        int const cheios = static_cast<int>(fracao * largura);
        std::string barra = "[" + std::string(static_cast<std::size_t>(cheios), '#') + std::string(static_cast<std::size_t>(largura - cheios), '.') + "] ";
        // Clear to the end of the line: the new text may be shorter than the old one.
        std::fprintf(m_saida, "\r%s%s\x1b[K", barra.c_str(), linha.c_str());
        // Only the terminal form leaves a line without a newline, so only this branch marks a bar
        // as open for encerra to close.
        m_barra_aberta = true;
    } else {
        std::fprintf(m_saida, "%s\n", linha.c_str());
    }
    std::fflush(m_saida);
}

void Painel::aviso(std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total)
{
    auto const agora = Clock::now();
    // A download, and a check that reads many files, draw a bar; each phase measures its own speed.
    if (fase == "baixando" || (fase == "verificando" && total > 0)) {
        // A new bar phase closes any earlier bar and restarts the timing, so speed and time left
        // cover only this phase's bytes.
        if (m_fase_barra != fase) {
            encerra();
            m_fase_barra = fase;
            m_inicio = agora;
            m_ultimo = {};
        }
        // Small files report on their first chunk each, so the notices may come thousands a second.
        auto const intervalo = m_terminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        // The first notice of a phase and the one with feito >= total are always drawn. Other
        // notices are dropped until the interval has passed since the last drawing.
        if (m_ultimo != Clock::time_point {} && agora - m_ultimo < intervalo && feito < total)
            return;
        m_ultimo = agora;
        m_ultimo_texto = texto;
        desenha(texto, feito, total, agora);
        return;
    }
    // Redraws the download bar once more with the final counts and its last text, so it ends
    // showing the finished state before the line is closed.
    if (fase == "pronto" && m_fase_barra == "baixando")
        desenha(m_ultimo_texto, feito, total, agora);
    encerra();
    m_fase_barra.clear();
    std::fprintf(m_saida, "%s\n", texto.c_str());
    std::fflush(m_saida);
}

void Painel::encerra()
{
    // Writes a newline only if a bar line is open, so calling this twice, or without a bar, prints
    // nothing extra.
    if (m_barra_aberta) {
        std::fputc('\n', m_saida);
        std::fflush(m_saida);
        m_barra_aberta = false;
    }
}

}
