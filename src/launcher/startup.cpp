#include "launcher/startup.h"
#include "launcher/settings.h"

#include "core/context.h"
#include "core/log.h"
#include "launcher/build_config.h"
#include "launcher/configuracoes.h"
#include "launcher/controller.h"
#include "net/flow.h"
#include "platform/executable.h"
#include "platform/log_file.h"
#include "platform/ui_language.h"
#include "platform/restart.h"
#include "launcher/self_update.h"
#include "shell/desktop.h"
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

namespace cm::shell {
// The page's files and the window's icons (PNG, largest first), built into the executable.
Assets ui_assets();
Assets window_icons();
}

namespace cm::launcher {

int inicia_launcher(std::string const& programa, std::vector<std::string> const& args)
{
    // A log file that can't be opened only costs the file's copy of the lines: nothing to stop for.
    (void)platform::start_log_file(platform::log_file_path());
    notef("Cindermark Launcher %s", versaoLauncher);
    // A launcher staged by an earlier run takes this one's place before anything else happens.
    std::optional<LauncherStart> inicio;
    if (auto exe = platform::executable_path(); exe) {
        if (auto chave = decodifica_chave(chavePublica); chave)
            inicio = apply_staged_launcher(*exe, *chave, versaoLauncher, programa, args, platform::run_instead);
    }

    OptionSet opcoes(programa);
    declara_servidor(opcoes, servidorPadrao);
    opcoes.add("pasta", "", "pasta gravável para atualizações");
    opcoes.add("instalado", "", "cliente instalado para uso se o update estiver indisponível");
    opcoes.add_switch("verificar", "lê e confere todos os arquivos do jogo, sem confiar no registro da última verificação");
    opcoes.add_rate("limite-velocidade", "limite de velocidade de todas as transferências, em bytes por segundo (sufixos K, M e G multiplicam por mil, milhão e bilhão; 0 é sem limite)");
    if (auto r = analisa_opcoes(opcoes, args); !r.continua)
        return r.status;

    std::string const servidor = resolve_servidor(opcoes.value("servidor"), server_source(opcoes), servidorReserva);

    auto executavel = platform::executable_path();
    if (!executavel) {
        log_line(executavel.error().text());
        return 1;
    }
    // The player's settings; an option on the command line wins over the file for this run only.
    std::string const arquivo_configuracoes = caminho_configuracoes();
    Configuracoes configuracoes = carrega_configuracoes(arquivo_configuracoes);
    std::string const pasta = pasta_do_jogo(opcoes.value("pasta"), configuracoes, platform::directory_of(*executavel));

    notef("servidor %s, pasta %s", servidor, pasta);

    auto updater = make_updater(servidor, pasta, chavePublica);
    if (!updater) {
        log_line(updater.error().text());
        return 1;
    }
    if (opcoes.on("verificar"))
        updater->check = update::Check::Full;
    std::string const idioma_sistema = platform::ui_language();
    updater->Textos = &catalogo_do_idioma(configuracoes.idioma, idioma_sistema);
    updater->flow->set_rate(configuracoes.limite_velocidade);
    auto at = std::make_shared<update::Atualizador>(std::move(*updater));
    // The controller lives as long as the process: tasks it started may still run while the
    // process ends.
    auto* l = new launcher(servidor, opcoes.value("instalado"), at);
    l->desktop = shell::system_desktop();
    l->pasta_registros = platform::directory_of(platform::log_file_path());
    l->usa_configuracoes(std::move(configuracoes), arquivo_configuracoes, idioma_sistema);
    if (opcoes.given("limite-velocidade"))
        l->limita_nesta_execucao(opcoes.rate("limite-velocidade"));

    shell::Assets assets = shell::ui_assets();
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
    // The page speaks the language of the updater's notices.
    janela.language = std::string(at->Textos->tag);
    shell::Assets const icones = shell::window_icons();
    for (char const* nome : { "icon-256.png", "icon-64.png", "icon-48.png", "icon-32.png", "icon-16.png" }) {
        if (auto it = icones.find(nome); it != icones.end())
            janela.icons.push_back(it->second);
    }
    janela.on_start = [l](shell::App& app) { l->inicia(app); };
    // Whatever the shell downloads is held to the run's speed cap too.
    janela.downloads = at->Cliente;
    if (inicio && inicio->trial) {
        // On trial: the page that loaded is what makes this launcher the one that stays; only then
        // does it look for a newer one.
        auto trial = std::make_shared<TrialRun>(std::move(*inicio->trial));
        l->pagina_carregada = [trial, at] {
            if (confirm_launcher(*trial, platform::put_in_place))
                stage_launcher_in_background(at, trial->exe, versaoLauncher);
        };
    } else if (!inicio || inicio->may_stage) {
        stage_launcher_in_background(at, inicio ? inicio->exe : *executavel, versaoLauncher);
    }

    if (auto r = shell::run(std::move(janela)); !r) {
        log_line(r.error().text());
        return 1;
    }
    return 0;
}

}
