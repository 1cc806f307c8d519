#include "update/uninstall.h"

#include "update/state_record.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

namespace {

namespace stdfs = std::filesystem;
using cm::update::UninstallOutcome;

std::string const k_digest(64, 'a');

class Uninstall : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cm-uninstall-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_game = m_root + "/Cindermark";
        stdfs::create_directories(m_game);
    }
    void TearDown() override { stdfs::remove_all(m_root); }

    // A file under the game folder (or, with `outside`, under the test's own root).
    void put(std::string const& relative, bool outside = false)
    {
        stdfs::path const p = stdfs::path(outside ? m_root : m_game) / relative;
        stdfs::create_directories(p.parent_path());
        std::ofstream(p) << relative;
    }

    void record(std::vector<std::string> const& caminhos)
    {
        cm::update::StateRecord r;
        for (auto const& c : caminhos)
            r.files[c] = cm::update::FileRecord { 1, 1, {}, 2, k_digest };
        ASSERT_TRUE(cm::update::save_state(m_game, r));
    }

    bool exists(std::string const& relative) const { return stdfs::exists(stdfs::symlink_status(stdfs::path(m_game) / relative)); }

    std::string m_root;
    std::string m_game;
};

// What stays and what goes of a game folder that the launcher filled and the player used.
TEST_F(Uninstall, RemovesOnlyWhatTheLauncherInstalled)
{
    struct Case {
        char const* path;
        bool removed;
    };
    Case const cases[] = {
        // Release files that the record lists, their temporaries and validators.
        { "Cindermark.exe", true },
        { "dados/mundo.pak", true },
        { "dados/mundo.pak.baixando", true },
        { "dados/mundo.pak.baixando.validador", true },
        { "dados/mundo.pak.baixando.validador.novo", true },
        { "dados/texturas/pedra.pak", true },
        // A file that an unfinished commit phase was putting in place, and its verified temporary.
        { "dados/novo.pak", true },
        { "dados/outro.pak.baixando", true },
        // The folder's own records and the installer's marker.
        { "versao.txt", true },
        { "versao.txt.novo", true },
        { "atualizacao.sequencia", true },
        { "atualizacao.trava", true },
        { "atualizacao.instalador", true },
        // The player's: saves, screenshots, mods, notes; a temporary's name on a file nobody recorded; a
        // record's name below the top.
        { "saves/slot1.sav", false },
        { "saves/slot1.sav.baixando", false },
        { "capturas/tela 1.png", false },
        { "dados/mods/meu.mod", false },
        { "dados/atualizacao.estado", false },
        { "notas.txt", false },
        { "cindermark.exe.bak", false },
    };
    for (auto const& c : cases)
        put(c.path);
    record({ "Cindermark.exe", "dados/mundo.pak", "dados/texturas/pedra.pak", "dados/faltando.pak" });
    std::ofstream(m_game + "/atualizacao.diario")
        << R"({"versao":"2.0","principal":"Cindermark.exe","arquivos":[)"
        << R"({"caminho":"dados/novo.pak","sha256":")" << k_digest << R"(","tamanho":1},)"
        << R"({"caminho":"dados/outro.pak","sha256":")" << k_digest << R"(","tamanho":1}]})";
    // An empty folder of the player's, and one the release's files leave empty.
    stdfs::create_directories(m_game + "/vazia/dentro");

    auto outcome = cm::update::remove_installed_files(m_game);
    ASSERT_TRUE(outcome) << outcome.error().text();

    std::vector<std::string> kept;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(exists(c.path), !c.removed);
        if (!c.removed)
            kept.push_back(c.path);
    }
    EXPECT_FALSE(exists("atualizacao.estado"));
    EXPECT_FALSE(exists("atualizacao.diario"));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(outcome->kept, kept);
    EXPECT_EQ(std::count(outcome->removed.begin(), outcome->removed.end(), "dados/mundo.pak"), 1);

    // Emptied and empty folders go; those that still hold anything stay.
    EXPECT_FALSE(exists("dados/texturas"));
    EXPECT_FALSE(exists("vazia"));
    EXPECT_TRUE(exists("dados"));
    EXPECT_TRUE(exists("saves"));
    EXPECT_EQ(outcome->removed_folders, (std::vector<std::string> { "dados/texturas", "vazia", "vazia/dentro" }));
    EXPECT_TRUE(outcome->refused.empty());
    EXPECT_TRUE(outcome->failed.empty());
}

// A record may be written by anything: no path in it reaches a file outside the folder, by its own
// name or through a link or a junction inside the folder.
TEST_F(Uninstall, NeverLeavesTheFolder)
{
    put("fora.txt", true);
    put("alvo/dados/mundo.pak", true);
    put("alvo/x.pak", true);
    put("Cindermark.exe");
    stdfs::create_directory_symlink(m_root + "/alvo", m_game + "/ligacao");
    stdfs::create_directory_symlink(m_root + "/alvo/dados", m_game + "/dados");
    stdfs::create_symlink(m_root + "/fora.txt", m_game + "/atualizacao.ligada");
    std::string const absolute = m_root + "/fora.txt";
    record({ "../fora.txt", absolute, "ligacao/x.pak", "dados/mundo.pak", "./../fora.txt", "Cindermark.exe", "ligacao" });

    auto outcome = cm::update::remove_installed_files(m_game);
    ASSERT_TRUE(outcome) << outcome.error().text();
    for (std::string const outside : { "fora.txt", "alvo/dados/mundo.pak", "alvo/x.pak" }) {
        SCOPED_TRACE(outside);
        EXPECT_TRUE(stdfs::exists(stdfs::path(m_root) / outside));
    }
    EXPECT_FALSE(exists("Cindermark.exe"));
    // The links themselves are not the launcher's to remove either.
    EXPECT_TRUE(exists("ligacao"));
    EXPECT_TRUE(exists("dados"));
    EXPECT_TRUE(exists("atualizacao.ligada"));
    EXPECT_EQ(outcome->refused, (std::vector<std::string> { "../fora.txt", "./../fora.txt", absolute }));
}

// A folder that cannot be listed is an error, before anything changed.
TEST_F(Uninstall, FailsOnAFolderItCannotList)
{
    put("Cindermark.exe");
    record({ "Cindermark.exe" });
    EXPECT_FALSE(cm::update::remove_installed_files(m_root + "/nenhuma"));
    EXPECT_FALSE(cm::update::remove_installed_files(m_game + "/Cindermark.exe"));
    EXPECT_TRUE(exists("Cindermark.exe"));
}

TEST(UninstallMessage, SaysWhatStayed)
{
    struct Case {
        std::vector<std::string> kept;
        std::vector<std::string> failed;
        std::size_t max_listed;
        std::string text;
    };
    std::string const kept_one = "Ficou 1 arquivo que não consta como instalado pelo launcher (jogos salvos, capturas de tela, mods ou outros arquivos seus):";
    std::string const kept_three = "Ficaram 3 arquivos que não constam como instalados pelo launcher (jogos salvos, capturas de tela, mods ou outros arquivos seus):";
    Case const cases[] = {
        { {}, {}, 10, "Os arquivos do jogo foram removidos de C:\\Jogos." },
        { { "saves/slot1.sav" }, {}, 10, "Os arquivos instalados pelo launcher foram removidos de C:\\Jogos. " + kept_one + "\n  saves/slot1.sav" },
        { { "a.sav", "b.sav", "c.sav" }, {}, 2,
            "Os arquivos instalados pelo launcher foram removidos de C:\\Jogos. " + kept_three + "\n  a.sav\n  b.sav\n  … e mais 1." },
        { {}, { "Cindermark.exe" }, 10,
            "Não foi possível remover 1 arquivo do jogo de C:\\Jogos (um programa aberto pode estar usando o arquivo):\n  Cindermark.exe" },
        { { "saves/slot1.sav" }, { "Cindermark.exe", "dados/mundo.pak" }, 10,
            "Não foi possível remover 2 arquivos do jogo de C:\\Jogos (um programa aberto pode estar usando os arquivos):\n  Cindermark.exe\n  "
            "dados/mundo.pak\n"
                + kept_one + "\n  saves/slot1.sav" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        UninstallOutcome outcome;
        outcome.kept = c.kept;
        outcome.failed = c.failed;
        EXPECT_EQ(cm::update::uninstall_message("C:\\Jogos", outcome, c.max_listed), c.text);
    }
}

}
