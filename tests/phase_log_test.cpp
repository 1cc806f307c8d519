#include "launcher/phase_log.h"

#include "core/log.h"
#include "core/progresso.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string text_of(std::string const& line) { return line.substr(20, line.size() - 21); }

TEST(PhaseLog, NotesEachPhasesDurationOnlyInTheFile)
{
    std::vector<std::string> file, stderr_lines;
    cm::set_log_copy([&](std::string_view line) { file.emplace_back(line); });
    cm::set_log_sink([&](std::string_view line) { stderr_lines.emplace_back(line); });

    cm::Clock::time_point const t0 {};
    cm::launcher::PhaseLog fases(t0);
    fases.observe(cm::k_fase_verificando, 0, 0, t0);
    fases.observe(cm::k_fase_baixando, 100, 1000, t0 + 250ms);
    fases.observe(cm::k_fase_baixando, 1000, 1000, t0 + 900ms);
    fases.observe(cm::k_fase_pronto, 1000, 1000, t0 + 1200ms);
    fases.finish({}, t0 + 1300ms);

    cm::launcher::PhaseLog falha(t0);
    falha.observe(cm::k_fase_verificando, 0, 0, t0);
    falha.finish(cm::fail(cm::Error("servidor respondeu 404 para manifest.json")), t0 + 40ms);

    cm::set_log_copy({});
    cm::set_log_sink({});
    EXPECT_TRUE(stderr_lines.empty());
    std::vector<std::string> texts;
    for (auto const& line : file)
        texts.push_back(text_of(line));
    EXPECT_EQ(texts, (std::vector<std::string> {
                         "fase verificando: 250 ms",
                         "fase baixando: 950 ms, 1000 de 1000 bytes",
                         "atualizacao terminou em 1300 ms",
                         "fase verificando: 40 ms",
                         "atualizacao falhou em 40 ms: servidor respondeu 404 para manifest.json",
                     }));
}

}
