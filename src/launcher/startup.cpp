#include "launcher/startup.h"

#include "core/context.h"
#include "core/log.h"
#include "crypto/base64.h"
#include "launcher/base_url.h"
#include "launcher/build_config.h"
#include "launcher/controller.h"
#include "launcher/release_names.h"
#include "launcher/ui_assets.h"
#include "net/http.h"
#include "platform/executable.h"
#include "serveraddr/serveraddr.h"
#include "shell/shell.h"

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

ResultadoOpcoes analisa_opcoes(OptionSet& opcoes, std::vector<std::string> const& args)
{
    auto resultado = opcoes.parse(args);
    if (std::holds_alternative<OptionSet::Help>(resultado)) {
        std::fputs(opcoes.usage().c_str(), stderr);
        return { false, 0 };
    }
    if (auto const* erro = std::get_if<OptionSet::Malformed>(&resultado)) {
        std::fprintf(stderr, "%s\n%s", erro->message.c_str(), opcoes.usage().c_str());
        return { false, 2 };
    }
    return { true, 0 };
}

int inicia_launcher(std::string const& programa, std::vector<std::string> const& args)
{
    OptionSet opcoes(programa);
    declara_servidor(opcoes, servidorPadrao);
    opcoes.add("pasta", "", "pasta gravável para atualizações");
    opcoes.add("instalado", "", "cliente instalado para uso se o update estiver indisponível");
    if (auto r = analisa_opcoes(opcoes, args); !r.continua)
        return r.status;

    std::string const servidor = resolve_servidor(opcoes, servidorReserva);

    auto executavel = platform::executable_path();
    if (!executavel) {
        log_line(executavel.error().text());
        return 1;
    }
    std::string pasta = opcoes.value("pasta");
    if (pasta.empty())
        pasta = platform::directory_of(*executavel);

    auto chave = decodifica_chave(chavePublica);
    if (!chave) {
        log_line(chave.error().text());
        return 1;
    }
    auto base = base_url(servidor, k_segmentos_release);
    if (!base) {
        log_line(base.error().text());
        return 1;
    }

    auto cliente = net::make_client(net::updater_client_settings());
    auto at = std::make_shared<update::Atualizador>();
    at->Base = *base;
    at->Pasta = pasta;
    at->Chave = std::move(*chave);
    at->Cliente = cliente;
    launcher l(servidor, opcoes.value("instalado"), at);

    shell::Assets assets = ui_assets();
    if (!assets.contains("index.html")) {
        log_line("open ui: index.html: file does not exist");
        return 1;
    }

    shell::WindowSettings janela;
    janela.title = "Cindermark";
    janela.width = 760;
    janela.height = 580;
    janela.resizable = false;
    janela.background = { 14, 11, 9, 255 };
    janela.assets = std::move(assets);
    janela.on_start = [&l](shell::App& app) { l.inicia(app); };

    if (auto r = shell::run(std::move(janela)); !r) {
        log_line(r.error().text());
        return 1;
    }
    return 0;
}

}
