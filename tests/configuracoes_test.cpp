/*
 * Tests for the per-system settings folder, for loading and saving the settings file, and for
 * choosing a text catalog from the stored language. Loading is checked against a table of files
 * and counts one log line for each member it rejects. Saving is checked to keep members it does
 * not know, to create missing folders and to leave no .tmp file behind.
 */
#include "core/log.h"
#include "launcher/configuracoes.h"
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using cm::launcher::Configuracoes;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_file(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects log lines without their date and time.
struct LogLines {
    LogLines()
    {
        // The first 20 characters are the timestamp prefix of each line. The destructor installs
        // an empty sink, which ends the capture.
        cm::set_log_sink([this](std::string_view line) { lines.emplace_back(line.substr(20)); });
    }
    ~LogLines() { cm::set_log_sink({}); }
    std::vector<std::string> lines;
};

// Builds a folder name unique to this process and this name under gtest's temporary directory. Any
// leftover from an earlier run is removed first so it cannot affect the result. The folder itself
// is not created here.
fs::path fresh_dir(std::string const& name)
{
    fs::path d = fs::path(::testing::TempDir()) / ("configuracoes-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(d);
    return d;
}

TEST(SettingsFolder, FollowsEachSystemsRule)
{
    struct Case {
        char const* xdg;
        char const* home;
        char const* want;
    };
    // The XDG value is used only when it is absolute. An empty or relative value falls back to
    // home plus .config, and with neither value the result is empty rather than a relative path.
    for (auto const& c : std::vector<Case> {
             { "/cfg", "/home/ana", "/cfg/cindermark" },
             { "", "/home/ana", "/home/ana/.config/cindermark" },
             { "relativo/cfg", "/home/ana", "/home/ana/.config/cindermark" },
             { "", "", "" },
         }) {
        SCOPED_TRACE(std::string(c.xdg) + " | " + c.home);
        EXPECT_EQ(cm::platform::settings_folder_linux(c.xdg, c.home), c.want);
    }
    // On Windows the folder name is appended to the roaming application-data path. An empty input
    // again gives an empty result.
    EXPECT_EQ(cm::platform::settings_folder_windows("C:\\Users\\Ana\\AppData\\Roaming"), "C:\\Users\\Ana\\AppData\\Roaming\\Cindermark");
    EXPECT_EQ(cm::platform::settings_folder_windows(""), "");
}

// Every file a player might have: what it gives and how many log lines it costs.
TEST(SettingsFile, LoadTakesWhatIsValidAndLogsOneLinePerProblem)
{
    struct Case {
        char const* name;
        std::optional<std::string> content; // nothing: no file at all
        std::int64_t limite;
        std::string idioma;
        std::size_t log_lines;
        std::string pasta = "";
        bool baixar = false;
    };
    // Rules shown by the table: a bad member falls back to its default while the other members are
    // still taken. The limit must be a non-negative integer no greater than 1000000000000, and
    // idioma must be a known tag. A file that is empty, does not parse or is not an object costs
    // one line and gives all defaults, while a missing file costs none.
    std::vector<Case> const cases {
        { "no file", std::nullopt, 0, "auto", 0 },
        { "empty object", "{}", 0, "auto", 0 },
        { "both members", R"({"limite_velocidade": 5000000, "idioma": "es"})", 5'000'000, "es", 0 },
        { "does not parse", R"({"limite_velocidade": 5)", 0, "auto", 1 },
        { "empty file", "", 0, "auto", 1 },
        { "not an object", R"([1, 2])", 0, "auto", 1 },
        { "negative limit", R"({"limite_velocidade": -1, "idioma": "en"})", 0, "en", 1 },
        { "limit as text", R"({"limite_velocidade": "5", "idioma": "en"})", 0, "en", 1 },
        { "fractional limit", R"({"limite_velocidade": 1.5})", 0, "auto", 1 },
        { "limit too large", R"({"limite_velocidade": 1000000000001})", 0, "auto", 1 },
        { "largest limit", R"({"limite_velocidade": 1000000000000})", 1'000'000'000'000, "auto", 0 },
        { "unknown language", R"({"limite_velocidade": 7, "idioma": "fr"})", 7, "auto", 1 },
        { "both out of range", R"({"limite_velocidade": -7, "idioma": 3})", 0, "auto", 2 },
        { "remembered folder and consent", R"({"pasta": "/jogos/cm", "baixar_em_conexao_limitada": true})", 0, "auto", 0, "/jogos/cm", true },
        { "folder and consent of the wrong types", R"({"pasta": 5, "baixar_em_conexao_limitada": "sim", "idioma": "es"})", 0, "es", 2 },
    };
    fs::path const dir = fresh_dir("load");
    fs::create_directories(dir);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const file = dir / "configuracoes.json";
        // The file is removed before each case, so a case with no content really finds no file,
        // not the one the previous case wrote.
        fs::remove(file);
        if (c.content)
            std::ofstream(file, std::ios::binary) << *c.content;
        // A capture is created per case, so each case's line count starts at zero.
        LogLines log;
        Configuracoes const got = cm::launcher::carrega_configuracoes(file.string());
        EXPECT_EQ(got.limite_velocidade, c.limite);
        EXPECT_EQ(got.idioma, c.idioma);
        EXPECT_EQ(got.pasta, c.pasta);
        EXPECT_EQ(got.baixar_em_conexao_limitada, c.baixar);
        EXPECT_EQ(log.lines.size(), c.log_lines);
    }
    fs::remove_all(dir);
}

TEST(SettingsFile, SaveCreatesTheFolderKeepsUnknownMembersAndLeavesNoTemporary)
{
    fs::path const dir = fresh_dir("save");
    fs::path const file = dir / "sub" / "configuracoes.json";
    fs::create_directories(file.parent_path());
    // The member futuro and its nested array must survive a save untouched.
    std::ofstream(file, std::ios::binary) << R"({"idioma": "en", "futuro": {"a": [1, 2]}, "limite_velocidade": 1})";

    Configuracoes c = cm::launcher::carrega_configuracoes(file.string());
    c.limite_velocidade = 5'000'000;
    c.idioma = "pt-BR";
    ASSERT_TRUE(cm::launcher::salva_configuracoes(file.string(), c));

    // The contents are compared as parsed JSON, so member order and spacing do not matter.
    auto const doc = nlohmann::json::parse(read_file(file));
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"idioma": "pt-BR", "futuro": {"a": [1, 2]}, "limite_velocidade": 5000000})"));
    // The save writes through a .tmp file beside the target, and that file must be gone once the
    // save succeeds.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    Configuracoes again = cm::launcher::carrega_configuracoes(file.string());
    EXPECT_EQ(again.limite_velocidade, 5'000'000);
    EXPECT_EQ(again.idioma, "pt-BR");

    // The remembered folder and consent are written once made, and read back.
    again.pasta = "/jogos/outra";
    again.baixar_em_conexao_limitada = true;
    ASSERT_TRUE(cm::launcher::salva_configuracoes(file.string(), again));
    EXPECT_EQ(nlohmann::json::parse(read_file(file)),
        nlohmann::json::parse(R"({"idioma": "pt-BR", "futuro": {"a": [1, 2]}, "limite_velocidade": 5000000, "pasta": "/jogos/outra", "baixar_em_conexao_limitada": true})"));
    Configuracoes const third = cm::launcher::carrega_configuracoes(file.string());
    EXPECT_EQ(third.pasta, "/jogos/outra");
    EXPECT_TRUE(third.baixar_em_conexao_limitada);

    // A folder that does not exist yet is created.
    fs::path const nova = dir / "nova" / "cindermark" / "configuracoes.json";
    // The save creates the folder chain that does not exist yet.
    ASSERT_TRUE(cm::launcher::salva_configuracoes(nova.string(), Configuracoes {}));
    // Default settings write only idioma and the limit. An empty pasta and a false consent flag
    // are left out of the file.
    EXPECT_EQ(nlohmann::json::parse(read_file(nova)), nlohmann::json::parse(R"({"idioma": "auto", "limite_velocidade": 0})"));
    fs::remove_all(dir);
}

TEST(SettingsFile, LanguageOfTheSettingsChoosesTheCatalog)
{
    struct Case {
        char const* idioma;
        char const* sistema;
        char const* tag;
    };
    for (auto const& c : std::vector<Case> {
             { "auto", "es_MX.UTF-8", "es" },
             { "auto", "", "pt-BR" },
             { "en", "es_MX.UTF-8", "en" },
             { "pt-BR", "en_US.UTF-8", "pt-BR" },
             { "es", "C", "es" },
         }) {
        SCOPED_TRACE(std::string(c.idioma) + " / " + c.sistema);
        // With auto, the system locale decides (es_MX.UTF-8 gives es) and an empty locale falls
        // back to pt-BR. An explicit idioma wins over any locale, including "C".
        EXPECT_EQ(cm::launcher::catalogo_do_idioma(c.idioma, c.sistema).tag, c.tag);
    }
}

}
