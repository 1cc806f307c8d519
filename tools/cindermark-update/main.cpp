// cindermark-update: one update run of the game folder without a window, for dedicated servers,
// publishers' pipelines and support. It settles the origin and decodes the release key exactly as the
// launcher's start-up does, then runs the updater once.

#include "cindermark-update/entry.h"
#include "cindermark-update/painel.h"
#include "core/context.h"
#include "core/format.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/progresso.h"
#include "core/redact.h"
#include "launcher/build_config.h"
#include "launcher/options.h"
#include "launcher/settings.h"
#include "launcher/textos.h"
#include "net/flow.h"
#include "platform/console.h"
#include "update/uninstall.h"
#include "update/update.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace cm;

// The exit statuses, listed in README.md for the pipelines that read them.
enum Saida : int {
    k_ok = 0,
    k_falha_inicio = 1,
    k_uso = 2,
    k_falha_atualizacao = 3,
    k_falha_verificacao = 4,
    k_pasta_ocupada = 5,         // another update run held the folder for the whole lock wait
    k_instalacao_incompleta = 6, // the commit phase stopped half way; the next run finishes it
};

void linha_json(std::string const& json)
{
    std::fputs(json.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The Windows uninstaller's step (installer/cindermark.nsi) when the player asks to remove the game's
// files too: removes what the launcher installed in `pasta` and writes what the player is told, the
// files that stayed among it.
int uninstall(std::string const& pasta)
{
    auto outcome = update::remove_installed_files(pasta);
    if (!outcome) {
        logf("desinstalar: %v", outcome.error());
        platform::write_stdout_text(format("Os arquivos do jogo em %s foram mantidos: %s\n", pasta, outcome.error().text()));
        return k_falha_atualizacao;
    }
    platform::write_stdout_text(update::uninstall_message(pasta, *outcome) + "\n");
    return k_ok;
}

}

int cindermark_update(std::string const& programa, std::vector<std::string> const& args)
{
    // A run allocates and frees the same few buffers for every file (the transfer's body buffer, the
    // copy buffer, the hashing buffer).
    platform::retain_freed_memory();
    // Not a command for players or publishers: it stays out of the usage text.
    if (args.size() == 2 && args[0] == "--desinstalar")
        return uninstall(args[1]);
    launcher::OptionSet flags(programa);
    launcher::declara_servidor(flags, launcher::servidorPadrao);
    // Required: a folder taken from wherever the tool happened to be started could be a home folder.
    flags.add_required("pasta", "pasta do jogo a atualizar (obrigatória)");
    flags.add("chave", "", "chave pública das releases em base64 (sem ela, a embutida no programa)");
    flags.add_switch("json", "cada aviso de progresso como um objeto JSON por linha na saída padrão");
    flags.add_switch("verificar", "lê e confere todos os arquivos da pasta, sem confiar no registro da última verificação");
    flags.add_rate("limite-velocidade", "limite de velocidade de todas as transferências, em bytes por segundo (sufixos K, M e G multiplicam por mil, milhão e bilhão; 0 é sem limite)");
    if (auto r = launcher::analisa_opcoes(flags, args); !r.continua)
        return r.status;

    // The origin and the key are settled exactly as the launcher's start-up settles them.
    std::string const servidor = launcher::resolve_servidor(flags.value("servidor"), launcher::server_source(flags), launcher::servidorReserva);
    auto at = launcher::make_updater(servidor, flags.value("pasta"), flags.given("chave") ? flags.value("chave") : std::string(launcher::chavePublica));
    if (!at) {
        log_line(at.error().text());
        return k_falha_inicio;
    }

    if (flags.on("verificar"))
        at->check = update::Check::Full;
    // For the benchmarks (bench/sync.sh): "N" fixes the number of transfers at once to N, "S:M" lets
    // it move between 1 and M starting from S. Not a setting for players.
    if (char const* transfers = std::getenv("CINDERMARK_TRANSFERS"); transfers && *transfers) {
        int first = 0;
        int most = 0;
        char colon = 0;
        int const read = std::sscanf(transfers, "%d%c%d", &first, &colon, &most);
        if (read == 1)
            most = first;
        if ((read != 1 && (read != 3 || colon != ':')) || first < 1 || most < first) {
            log_line(format("CINDERMARK_TRANSFERS: %s is neither N nor S:M", transfers));
            return k_uso;
        }
        at->limits.first_transfers = first;
        at->limits.parallel_transfers = most;
    }
    at->flow->set_rate(flags.rate("limite-velocidade"));

    bool const json = flags.on("json");
    headless::Painel painel(stderr, platform::stderr_is_terminal());
    // Every text leaves without the credentials it may carry, as the log's lines do: a pipeline keeps
    // what the tool writes.
    Avisa avisa = [&](std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total) {
        std::string const limpo = without_secrets(texto);
        if (json)
            linha_json(to_json(Progresso { fase, limpo, feito, total }));
        else
            painel.aviso(fase, limpo, feito, total);
    };

    Context prazo = Context().with_timeout(std::chrono::minutes(30));
    auto r = at->Atualiza(prazo, avisa);
    prazo.cancel();
    if (r)
        return k_ok;

    Error const& err = r.error();
    // An older release is refused for the same reason as a forged one: the server offers what this
    // folder must not take.
    bool const verificacao = is(err, update::ErrAssinaturaInvalida()) || is(err, update::ErrManifestoInvalido())
        || is(err, update::err_older_release());
    std::string const texto = without_secrets(launcher::texto_da_falha(err, *at->Textos, at->Pasta));
    if (json) {
        std::string linha = to_json(Progresso { k_fase_erro, texto, 0, 0 });
        linha.pop_back();
        std::string_view const causa = launcher::cause_word(launcher::failure_cause(err));
        linha_json(linha + ",\"causa\":" + json_quote(causa) + ",\"erro\":" + json_quote(without_secrets(err.text())) + "}");
    } else {
        painel.encerra();
        std::fprintf(stderr, "%s\n", texto.c_str());
    }
    logf("atualizacao: %v", err);
    if (verificacao)
        return k_falha_verificacao;
    if (update::is_incomplete_install(err))
        return k_instalacao_incompleta;
    return is(err, update::err_update_running()) ? k_pasta_ocupada : k_falha_atualizacao;
}
