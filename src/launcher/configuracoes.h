#pragma once

#include "core/error.h"
#include "texts/catalog.h"

#include <cstdint>
#include <string>
#include <string_view>

// The player's settings, kept between runs in "configuracoes.json" in the user's settings folder.
namespace cm::launcher {

inline constexpr char k_arquivo_configuracoes[] = "configuracoes.json";

// The largest speed cap the file may hold, in bytes per second (a terabyte per second); anything above
// it is out of range.
inline constexpr std::int64_t k_limite_velocidade_maximo = 1'000'000'000'000;

// What the player set. A member the file lacks, or holds out of range, has the default below.
struct Configuracoes {
    // The cap on the update's transfers, in bytes per second; 0 is none.
    std::int64_t limite_velocidade = 0;
    // The language of the screen and the notices: "auto" (the system's), "pt-BR", "en" or "es".
    std::string idioma = "auto";
    // The game folder the player moved the game to; empty: the folder start-up works out (the command
    // line's, or the launcher's own).
    std::string pasta;
    // Whether the player allowed downloads on metered connections for good.
    bool baixar_em_conexao_limitada = false;
    // The file's members that this build does not know, as the text of a JSON object: written back as
    // they were when the file is rewritten.
    std::string outros = "{}";
};

// Whether the text names a language of the settings ("auto", "pt-BR", "en", "es").
bool idioma_valido(std::string_view idioma);

// The catalog for a language of the settings; "auto" (and anything else) takes the system's language,
// named by `sistema` as platform::ui_language names it.
Catalog const& catalogo_do_idioma(std::string_view idioma, std::string_view sistema);

// The settings file's path: "configuracoes.json" in platform::settings_folder(); empty when the system
// names no folder.
std::string caminho_configuracoes();

// The game folder of a run: the command line's (`opcao`) wins, then the folder the player moved the
// game to, then `propria`, the launcher's own folder.
std::string pasta_do_jogo(std::string const& opcao, Configuracoes const& c, std::string const& propria);

// Reads the settings. No file means the defaults, silently. A file that cannot be read or does not
// parse as a JSON object costs one log line and gives the defaults; a member out of range costs one
// log line and takes its default, the others keeping their values. Never fails.
Configuracoes carrega_configuracoes(std::string const& caminho);

// Writes the settings whole: the folder is created when missing, the text goes to "<caminho>.tmp" and
// a rename puts it in place, so a reader sees the old file or the new one, never a part.
Status salva_configuracoes(std::string const& caminho, Configuracoes const& c);

}
