/*
 * Loads and saves the player's settings as a JSON object, and picks the language catalog and the
 * game folder for a run. Loading reads a file of limited size and takes each known member that
 * passes its check. Each known member is erased from the document, whether it passed or not, and
 * whatever remains is kept as text in `outros`. Saving parses `outros` back, writes the known
 * members over it, and replaces the file through a temporary file.
 */
#include "launcher/configuracoes.h"

#include "core/format.h"
#include "core/log.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/user_folders.h"
#include "texts/language.h"

#include <nlohmann/json.hpp>

#include <span>

namespace cm::launcher {

namespace fs = platform::fs;
using json = nlohmann::json;

namespace {

// Settings files are a few hundred bytes; a larger one is not ours.
constexpr std::int64_t k_max_file_bytes = 64 * 1024;

// Reads in 4096-byte pieces until a read returns 0, and fails as soon as the text exceeds the cap.
// A file of exactly 65,536 bytes passes, while one of 65,537 bytes fails on the 17th read.
Expected<std::string> read_small_file(std::string const& path)
{
    auto file = TRY(fs::open_read(path));
    std::string text;
    char buffer[4096];
    while (true) {
        auto n = TRY(file.read(std::span<char>(buffer)));
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::int64_t>(text.size()) > k_max_file_bytes)
            return fail(errorf("larger than %d bytes", k_max_file_bytes));
    }
    return text;
}

}

bool idioma_valido(std::string_view idioma)
{
    // The match is exact and case-sensitive, so "pt-br" or "EN" is rejected.
    return idioma == "auto" || idioma == "pt-BR" || idioma == "en" || idioma == "es";
}

Catalog const& catalogo_do_idioma(std::string_view idioma, std::string_view sistema)
{
    // Both "auto" and an unknown tag fall through to the system's language.
    if (idioma != "auto" && idioma_valido(idioma))
        return catalog(language_for(idioma));
    return catalog(language_for(sistema));
}

std::string caminho_configuracoes()
{
    std::string const pasta = platform::settings_folder();
    return pasta.empty() ? std::string() : platform::local_path(pasta, k_arquivo_configuracoes);
}

std::string pasta_do_jogo(std::string const& opcao, Configuracoes const& c, std::string const& propria)
{
    if (!opcao.empty())
        return opcao;
    return c.pasta.empty() ? propria : c.pasta;
}

Configuracoes carrega_configuracoes(std::string const& caminho)
{
    Configuracoes c;
    if (caminho.empty())
        return c;
    // Only a not-found result is silent; any other stat failure goes on to the read, which then
    // logs and returns the defaults.
    if (auto info = fs::stat(caminho); !info && is(info.error(), fs::err_not_found()))
        return c;
    auto text = read_small_file(caminho);
    if (!text) {
        logf("configuracoes ignoradas: %s: %v", caminho, text.error());
        return c;
    }
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        logf("configuracoes ignoradas: %s nao e um objeto JSON valido", caminho);
        return c;
    }

    if (auto it = doc.find("limite_velocidade"); it != doc.end()) {
        // Only integers from 0 to 10^12 are accepted: 5.0 fails is_number_integer, and -1 or
        // 10^12+1 fall out of range.
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= k_limite_velocidade_maximo)
            c.limite_velocidade = it->get<std::int64_t>();
        else
            logf("configuracoes: limite_velocidade fora do intervalo em %s: %s", caminho, it->dump());
        // The member is erased even when it is invalid, so it never reaches `outros` and the next
        // save writes the default in its place.
        doc.erase(it);
    }
    if (auto it = doc.find("idioma"); it != doc.end()) {
        if (it->is_string() && idioma_valido(it->get<std::string>()))
            c.idioma = it->get<std::string>();
        else
            logf("configuracoes: idioma desconhecido em %s: %s", caminho, it->dump());
        doc.erase(it);
    }
    if (auto it = doc.find("pasta"); it != doc.end()) {
        if (it->is_string())
            c.pasta = it->get<std::string>();
        else
            logf("configuracoes: pasta invalida em %s: %s", caminho, it->dump());
        doc.erase(it);
    }
    if (auto it = doc.find("baixar_em_conexao_limitada"); it != doc.end()) {
        if (it->is_boolean())
            c.baixar_em_conexao_limitada = it->get<bool>();
        else
            logf("configuracoes: baixar_em_conexao_limitada invalido em %s: %s", caminho, it->dump());
        doc.erase(it);
    }
    // Only the members this code does not know remain in `doc` at this point.
    c.outros = doc.dump();
    return c;
}

Status salva_configuracoes(std::string const& caminho, Configuracoes const& c)
{
    // The default `outros` is "{}"; text that does not parse as an object starts over from an
    // empty object.
    json doc = json::parse(c.outros, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        doc = json::object();
    // The speed cap and the language are written on every save, even when they hold their
    // defaults.
    doc["limite_velocidade"] = c.limite_velocidade;
    doc["idioma"] = c.idioma;
    // The two remembered choices are written only once the player made them.
    if (c.pasta.empty())
        doc.erase("pasta");
    else
        doc["pasta"] = c.pasta;
    if (c.baixar_em_conexao_limitada)
        doc["baixar_em_conexao_limitada"] = true;
    else
        doc.erase("baixar_em_conexao_limitada");

    TRY(fs::create_directories(platform::directory_of(caminho)));
    std::string const temporario = caminho + ".tmp";
    // When the write or the rename fails, the temporary file is removed on a best-effort basis and
    // the original failure is returned, so the old file stays as it was.
    if (auto w = fs::write_file(temporario, doc.dump(2) + "\n"); !w) {
        (void)fs::remove(temporario);
        return fail(errorf("gravar %s: %w", temporario, w.error()));
    }
    if (auto r = fs::rename(temporario, caminho); !r) {
        (void)fs::remove(temporario);
        return fail(errorf("renomear %s: %w", temporario, r.error()));
    }
    return {};
}

}
