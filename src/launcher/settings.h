#pragma once

#include "core/error.h"
#include "launcher/options.h"
#include "update/update.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Start-up steps shared by the launcher and the headless updater: the server origin, the release key
// and the updater built from them.
namespace cm::launcher {

inline constexpr char k_variavel_servidor[] = "VESPRA_SERVIDOR";
inline constexpr char k_erro_chave[] = "chave publica das releases invalida (rode tools/client-release --so-chave)";

// The value of VESPRA_SERVIDOR, empty when unset.
std::string servidor_do_ambiente();

// Declares "servidor" with its default (the variable when set, else the built-in origin).
void declara_servidor(OptionSet& opcoes, std::string const& padrao_embutido);

// Where the value of "servidor" came from.
enum class ServerSource {
    Default,     // the variable or the built-in origin
    CommandLine, // the option was given
};

// The origin once the command line is parsed: `servidor` as it is when VESPRA_SERVIDOR (read again
// now) is set or the option was given; otherwise the probe of `servidor` and the fallback origin, under
// a 7-second deadline.
std::string resolve_servidor(std::string const& servidor, ServerSource source, std::string const& reserva);

// The source of "servidor" in a parsed command line.
inline ServerSource server_source(OptionSet const& opcoes)
{
    return opcoes.given("servidor") ? ServerSource::CommandLine : ServerSource::Default;
}

// Decodes the built-in release key: white space trimmed at both ends, strict base64, 32 bytes. The
// error's text is k_erro_chave.
Expected<std::vector<std::uint8_t>> decodifica_chave(std::string_view chave);

// The updater of a game folder: the release under `servidor` for this system (whose segment it also
// expects the documents to name), the key decoded by
// decodifica_chave, the updater's HTTPS client, and the player's texts in the system's language. Fails with k_erro_chave or the origin's parse
// error.
Expected<update::Atualizador> make_updater(std::string const& servidor, std::string pasta, std::string_view chave);

}
