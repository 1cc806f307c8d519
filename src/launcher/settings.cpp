#include "launcher/settings.h"

#include "core/context.h"
#include "crypto/base64.h"
#include "serveraddr/serveraddr.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

namespace cm::launcher {

std::string servidor_do_ambiente()
{
    char const* v = std::getenv(k_variavel_servidor);
    return v ? v : "";
}

void declara_servidor(OptionSet& opcoes, std::string const& padrao_embutido)
{
    std::string ambiente = servidor_do_ambiente();
    opcoes.add("servidor", ambiente.empty() ? padrao_embutido : ambiente, "origem do servidor do jogo");
}

std::string resolve_servidor(OptionSet const& opcoes, std::string const& reserva)
{
    std::string servidor = opcoes.value("servidor");
    if (!servidor_do_ambiente().empty() || opcoes.given("servidor"))
        return servidor;
    Context prazo = Context().with_timeout(std::chrono::seconds(7));
    std::string escolhido = serveraddr::Choose(prazo, servidor, reserva, nullptr);
    prazo.cancel();
    return escolhido;
}

Expected<std::vector<std::uint8_t>> decodifica_chave(std::string_view chave)
{
    auto const branco = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!chave.empty() && branco(chave.front()))
        chave.remove_prefix(1);
    while (!chave.empty() && branco(chave.back()))
        chave.remove_suffix(1);
    auto bytes = crypto::base64_decode(chave);
    if (!bytes || bytes->size() != 32)
        return fail(k_erro_chave);
    return std::move(*bytes);
}

}
