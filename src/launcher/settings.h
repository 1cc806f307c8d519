#pragma once

#include "core/error.h"
#include "launcher/options.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Start-up steps shared by the launcher and the headless updater: the server origin, the release key
// and the command line's outcome.
namespace cm::launcher {

inline constexpr char k_variavel_servidor[] = "VESPRA_SERVIDOR";
inline constexpr char k_erro_chave[] = "chave publica das releases invalida (rode tools/client-release --so-chave)";

// The value of VESPRA_SERVIDOR, empty when unset.
std::string servidor_do_ambiente();

// Declares "servidor" with its default (the variable when set, else the built-in origin).
void declara_servidor(OptionSet& opcoes, std::string const& padrao_embutido);

// The origin once the command line is parsed: no probe when VESPRA_SERVIDOR (read again now) is set
// or "servidor" was given; otherwise the probe of the preferred and the fallback origin, under a
// 7-second deadline.
std::string resolve_servidor(OptionSet const& opcoes, std::string const& reserva);

// Decodes the built-in release key: white space trimmed at both ends, strict base64, 32 bytes.
Expected<std::vector<std::uint8_t>> decodifica_chave(std::string_view chave);

}
