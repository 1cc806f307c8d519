#include "cindermark-update/painel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(std::FILE* f)
{
    std::rewind(f);
    std::vector<std::string> out;
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Without a terminal: a long check draws its amounts as a download does, at most about once a second,
// and the download after it starts a line (and a measurement) of its own.
TEST(Painel, ALongCheckAndTheDownloadAfterItEachShowTheirAmounts)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        cm::headless::Painel painel(out, false);
        painel.aviso("verificando", "Procurando atualizações…", 0, 0);
        painel.aviso("verificando", "Verificando arquivos…", 0, std::int64_t { 1 } << 30);
        painel.aviso("verificando", "Verificando arquivos…", std::int64_t { 1 } << 29, std::int64_t { 1 } << 30);
        painel.aviso("baixando", "Baixando versão 2.0…", 1024, 2048);
        painel.aviso("pronto", "Tudo pronto · versão 2.0", 2048, 2048);
    }
    auto const lines = lines_of(out);
    std::fclose(out);
    std::vector<std::string> const starts {
        "Procurando atualizações…",
        "Verificando arquivos… 0%  0 B / 1.00 GiB  ",
        "Baixando versão 2.0… 50%  1.0 KiB / 2.0 KiB  ",
        "Baixando versão 2.0… 100%  2.0 KiB / 2.0 KiB  ",
        "Tudo pronto · versão 2.0",
    };
    ASSERT_EQ(lines.size(), starts.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];
    }
}

}
