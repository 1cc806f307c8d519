/*
 * Builds what start-up needs to reach the game's server: the origin comes from the environment
 * variable, the option or a probe, the release key is decoded, and make_updater joins both with an
 * HTTPS client and the player's texts. resolve_servidor needs the parsed command line, since it
 * asks where the option came from.
 */
#include "launcher/settings.h"

#include "core/context.h"
#include "launcher/release_names.h"
#include "net/client.h"
#include "net/flow.h"
#include "net/url.h"
#include "platform/ui_language.h"
#include "serveraddr/serveraddr.h"
#include "texts/language.h"
#include "update/release_check.h"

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

std::string resolve_servidor(std::string const& servidor, ServerSource source, std::string const& reserva)
{
    // The variable is read again here, so a value set in the environment or given on the command
    // line is used exactly as it is, with no probe.
    if (!servidor_do_ambiente().empty() || source == ServerSource::CommandLine)
        return servidor;
    // The probe gets its own deadline context, so a slow or unreachable origin costs at most 7
    // seconds before Choose returns; cancel ends that context once the choice is made.
    Context prazo = Context().with_timeout(std::chrono::seconds(7));
    std::string escolhido = serveraddr::Choose(prazo, servidor, reserva, nullptr);
    prazo.cancel();
    return escolhido;
}

Expected<std::vector<std::uint8_t>> decodifica_chave(std::string_view chave)
{
    auto bytes = update::decode_public_key(chave);
    if (!bytes)
        return fail(k_erro_chave);
    return std::move(*bytes);
}

Expected<update::Atualizador> make_updater(std::string const& servidor, std::string pasta, std::string_view chave)
{
    update::Atualizador at;
    at.Chave = TRY(decodifica_chave(chave));
    at.Base = TRY(net::base_url(servidor, k_segmentos_release));
    at.Segmento = k_segmento;
    at.Pasta = std::move(pasta);
    net::ClientSettings cliente = net::updater_client_settings();
    // The updater and its client hold the same Flow, so a rate set or a pause made through at.flow
    // reaches every transfer the client makes.
    cliente.flow = std::make_shared<net::Flow>();
    at.flow = cliente.flow;
    at.Cliente = net::make_client(cliente);
    at.Textos = &catalog(language_for(platform::ui_language()));
    return at;
}

}
