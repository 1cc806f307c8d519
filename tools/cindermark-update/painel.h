#pragma once

#include "core/context.h"

#include <cstdint>
#include <cstdio>
#include <string>

// How the headless updater shows an update run without a window.
namespace cm::headless {

// "512 B", "1.5 KiB", "12.0 MiB", "2.00 GiB".
std::string bytes_legiveis(std::int64_t n);

// "0:07", "12:34", "1:02:03".
std::string duracao(std::int64_t segundos);

// Progress notices as text on a stream: a bar redrawn in place with bytes, speed and time left when
// the stream is a terminal, plain lines otherwise (at most about one a second while downloading, or
// while a long check reads the files).
class Painel {
public:
    Painel(std::FILE* saida, bool terminal)
        : m_saida(saida)
        , m_terminal(terminal)
    {
    }

    void aviso(std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total);

    // Ends a bar that is still drawn, so that a following message starts on a line of its own.
    void encerra();

private:
    void desenha(std::string const& texto, std::int64_t feito, std::int64_t total, Clock::time_point agora);

    std::FILE* m_saida;
    bool m_terminal;
    bool m_barra_aberta = false;
    std::string m_fase_barra; // the phase whose bar is being drawn, if any
    Clock::time_point m_inicio {};
    Clock::time_point m_ultimo {};
    std::string m_ultimo_texto;
};

}
