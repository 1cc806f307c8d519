#include "launcher/controller.h"

#include "core/log.h"
#include "core/scope_guard.h"
#include "core/text.h"
#include "launcher/phase_log.h"
#include "launcher/release_names.h"
#include "launcher/textos.h"
#include "net/flow.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <thread>

namespace cm::launcher {

namespace {

// Whether `path` lies outside the game folder, judged on the absolute, cleaned paths with ASCII case
// ignored, as Windows ignores it. Where case matters this can only take an outside path for an inside
// one, and so withhold a copy, never offer one that the folder holds.
bool outside_folder(std::string const& path, std::string const& pasta)
{
    std::string const file = platform::local_path(platform::absolute_path(path), ".");
    std::string const folder = platform::local_path(platform::absolute_path(pasta), ".");
    if (!starts_with_ignoring_ascii_case(file, folder))
        return true;
    bool const root = folder.ends_with('/') || folder.ends_with('\\');
    return !root && file.size() > folder.size() && file[folder.size()] != '/' && file[folder.size()] != '\\';
}

}

launcher::launcher(std::string servidor_, std::string instalado_, std::shared_ptr<update::Atualizador const> at_)
    : spawn([](std::function<void()> task) { std::thread(std::move(task)).detach(); })
    , start_process(platform::start_process)
    , servidor(std::move(servidor_))
    , instalado(std::move(instalado_))
    , at(std::move(at_))
{
}

void launcher::pausa()
{
    if (at->flow)
        at->flow->pause();
}

void launcher::continua()
{
    if (at->flow)
        at->flow->resume();
}

bool launcher::pausado() const { return at->flow && at->flow->paused(); }

void launcher::limita_velocidade(std::int64_t bytes_por_segundo)
{
    if (at->flow)
        at->flow->set_rate(bytes_por_segundo);
}

void launcher::inicia(shell::App& app)
{
    // The context is stored before the subscriptions exist, so no handler can see it unset.
    ctx = &app;
    app.on("pronto", [this](std::vector<std::string> const&) {
        if (pagina_carregada && !m_pagina_avisada.exchange(true))
            pagina_carregada();
        pronto();
    });
    app.on("jogar", [this](std::vector<std::string> const&) { spawn([this] { jogar(); }); });
}

void launcher::pronto()
{
    bool esperado = false;
    if (!rodando.compare_exchange_strong(esperado, true))
        return;
    // Cleared after winning the flag and before the task starts: no path of an earlier run stays
    // visible while this one runs.
    principal.store("");
    spawn([this] { executa(); });
}

void launcher::executa()
{
    Context prazo = m_raiz.with_timeout(prazo_atualizacao);
    // Declared first so that it runs last: the deadline is released before the flag is cleared.
    ScopeGuard release_flag([this] { rodando.store(false); });
    ScopeGuard cancel_deadline([&] { prazo.cancel(); });

    std::string const propria = platform::local_path(at->Pasta, k_copia_propria);

    PhaseLog fases;
    auto manifesto = at->Atualiza(prazo, [&](std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total) {
        fases.observe(fase, feito, total);
        avisa(fase, texto, feito, total);
    });
    fases.finish(manifesto ? Status {} : Status(fail(manifesto.error())));
    if (manifesto) {
        principal.store(platform::local_path(at->Pasta, manifesto->Principal));
        return;
    }

    Error const& err = manifesto.error();
    FailureCause const cause = failure_cause(err);
    // The folder holds one whole release unless another run is rewriting it or a commit phase was cut
    // short (the journal says so, whichever run left it); only then is anything in it offered.
    bool const busy = cause == FailureCause::UpdateRunning;
    bool const unfinished = !busy && (cause == FailureCause::Incomplete || update::has_unfinished_commit(at->Pasta));
    bool const folder_whole = !busy && !unfinished;
    if (folder_whole && existe(propria)) {
        logf("atualizacao: %v", err);
        avisa(k_fase_offline, std::string(at->Textos->offline_own_copy), 0, 0);
        principal.store(propria);
        return;
    }
    if (existe(instalado) && (folder_whole || outside_folder(instalado, at->Pasta))) {
        avisa(k_fase_offline, std::string(at->Textos->offline_installed), 0, 0);
        principal.store(instalado);
        return;
    }
    logf("atualizacao sem jogo instalado: %v", err);
    // A journal left behind while this run failed for another reason still means a folder not to play.
    std::string const texto = unfinished && cause != FailureCause::Incomplete ? std::string(at->Textos->incomplete)
                                                                              : texto_da_falha(err, *at->Textos, at->Pasta);
    avisa(k_fase_erro, texto, 0, 0);
}

void launcher::jogar()
{
    // The path is read before the flag: a run that starts in between has already cleared the path.
    std::string const caminho = principal.load();
    if (caminho.empty() || rodando.load())
        return;

    // A relative game folder or installed copy is taken relative to the launcher's own directory,
    // as `existe` took it, not relative to the game's working directory.
    auto processo = start_process(platform::absolute_path(caminho), { "--servidor", servidor }, platform::absolute_path(at->Pasta));
    if (!processo) {
        logf("abrir o jogo: %v", processo.error());
        avisa(k_fase_erro, std::string(at->Textos->failed_start), 0, 0);
        return;
    }
    processo->release();
    std::this_thread::sleep_for(espera_ao_fechar);
    ctx->quit();
}

void launcher::avisa(std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total)
{
    ctx->emit("progresso", { to_json(Progresso { fase, texto, feito, total }) });
}

bool launcher::existe(std::string const& path)
{
    if (path.empty())
        return false;
    auto info = platform::fs::stat(path);
    return info && !info->is_directory;
}

std::string launcher::principal_atual() const { return principal.load(); }

}
