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
#include "platform/user_folders.h"

#include <nlohmann/json.hpp>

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
    , m_textos(at->Textos)
{
    abre_pasta = platform::open_in_file_manager;
}

void launcher::usa_configuracoes(Configuracoes c, std::string caminho, std::string sistema)
{
    std::lock_guard lock(m_mutex);
    m_textos.store(&catalogo_do_idioma(c.idioma, sistema));
    m_configuracoes = std::move(c);
    m_caminho_configuracoes = std::move(caminho);
    m_idioma_sistema = std::move(sistema);
}

void launcher::limita_nesta_execucao(std::int64_t bytes_por_segundo)
{
    {
        std::lock_guard lock(m_mutex);
        m_limite_da_execucao = bytes_por_segundo;
    }
    limita_velocidade(bytes_por_segundo);
}

Configuracoes launcher::configuracoes() const
{
    std::lock_guard lock(m_mutex);
    return m_configuracoes;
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
        envia_configuracoes();
        pronto();
    });
    app.on("jogar", [this](std::vector<std::string> const&) { spawn([this] { jogar(); }); });
    app.on("baixar", [this](std::vector<std::string> const& valores) { baixar(valores); });
    app.on("alterar_pasta", [this](std::vector<std::string> const&) { altera_pasta(); });
    app.on("pausar", [this](std::vector<std::string> const&) { pausar(); });
    app.on("continuar", [this](std::vector<std::string> const&) { continuar(); });
    app.on("configuracoes", [this](std::vector<std::string> const& values) {
        if (!values.empty())
            altera_configuracoes(values.front());
    });
    app.on("verificar", [this](std::vector<std::string> const&) {
        // A run already going keeps its own check; the page offers this only between runs.
        if (rodando.load())
            return;
        m_verificar_tudo.store(true);
        pronto();
    });
    app.on("abrir_registros", [this](std::vector<std::string> const&) {
        if (auto r = abre_pasta(pasta_registros); !r)
            logf("abrir pasta de registros %s: %v", pasta_registros, r.error());
    });
}

void launcher::pronto(bool baixar)
{
    bool esperado = false;
    if (!rodando.compare_exchange_strong(esperado, true))
        return;
    comeca_corrida(baixar);
}

void launcher::comeca_corrida(bool baixar)
{
    // Cleared after winning the flag and before the task starts: no path of an earlier run stays
    // visible while this one runs.
    principal.store("");
    m_baixar_agora.store(baixar);
    spawn([this] { executa(); });
}

void launcher::baixar(std::vector<std::string> const& valores)
{
    // {"sempre": true} when the player ticked "always"; anything else is a yes for this download only.
    bool sempre = false;
    if (!valores.empty()) {
        auto const resposta = nlohmann::json::parse(valores.front(), nullptr, false);
        if (resposta.is_object() && resposta.contains("sempre") && resposta["sempre"].is_boolean())
            sempre = resposta["sempre"].get<bool>();
    }
    if (sempre) {
        if (auto gravado = grava_configuracoes([](Configuracoes& c) { c.baixar_em_conexao_limitada = true; }); !gravado)
            logf("lembrar o download em conexao limitada: %v", gravado.error());
    }
    pronto(true);
}

Status launcher::permite_download(std::int64_t bytes, bool consentido)
{
    if (consentido || !desktop || configuracoes().baixar_em_conexao_limitada || !desktop->connection_metered())
        return {};
    return fail(Error::wrapping(format("conexao limitada: %d bytes a baixar", bytes), update::err_download_withheld()));
}

void launcher::pausar()
{
    Progresso ultimo;
    {
        std::lock_guard lock(m_aviso_mutex);
        ultimo = m_ultimo_aviso;
    }
    // Only a download pauses: the page offers the button in no other phase.
    if (!rodando.load() || ultimo.Fase != k_fase_baixando)
        return;
    pausa();
    avisa(ultimo.Fase, ultimo.Texto, ultimo.Feito, ultimo.Total);
}

void launcher::continuar()
{
    if (!pausado())
        return;
    continua();
    Progresso ultimo;
    {
        std::lock_guard lock(m_aviso_mutex);
        ultimo = m_ultimo_aviso;
    }
    // The page shows the download again at once, without waiting for the next notice.
    if (rodando.load() && ultimo.Fase == k_fase_baixando)
        avisa(ultimo.Fase, ultimo.Texto, ultimo.Feito, ultimo.Total);
}

void launcher::altera_configuracoes(std::string const& texto)
{
    nlohmann::json const pedido = nlohmann::json::parse(texto, nullptr, false);
    if (pedido.is_discarded() || !pedido.is_object()) {
        logf("configuracoes recusadas: %s", texto);
        return;
    }
    Configuracoes nova;
    bool limite_salvo = false;
    auto gravado = grava_configuracoes([&](Configuracoes& c) {
        if (auto it = pedido.find("limite_velocidade"); it != pedido.end()) {
            if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= k_limite_velocidade_maximo) {
                c.limite_velocidade = it->get<std::int64_t>();
                limite_salvo = true;
            } else
                logf("configuracoes: limite_velocidade fora do intervalo: %s", it->dump());
        }
        if (auto it = pedido.find("idioma"); it != pedido.end()) {
            if (it->is_string() && idioma_valido(it->get<std::string>()))
                c.idioma = it->get<std::string>();
            else
                logf("configuracoes: idioma desconhecido: %s", it->dump());
        }
        nova = c;
    });
    if (!gravado)
        logf("configuracoes: %v", gravado.error());
    std::int64_t limite = nova.limite_velocidade;
    {
        std::lock_guard lock(m_mutex);
        m_textos.store(&catalogo_do_idioma(nova.idioma, m_idioma_sistema));
        // The player's own cap replaces the command line's; until then the command line's holds.
        if (limite_salvo)
            m_limite_da_execucao.reset();
        limite = m_limite_da_execucao.value_or(limite);
    }
    limita_velocidade(limite);
    // A paused download's notice speaks the new language at once.
    if (pausado()) {
        Progresso ultimo;
        {
            std::lock_guard lock(m_aviso_mutex);
            ultimo = m_ultimo_aviso;
        }
        if (ultimo.Fase == k_fase_baixando)
            avisa(ultimo.Fase, ultimo.Texto, ultimo.Feito, ultimo.Total);
    }
    envia_configuracoes();
}

Status launcher::grava_configuracoes(std::function<void(Configuracoes&)> const& altera)
{
    // Held through the save, so that the file ends with the last change, whichever thread made it.
    std::lock_guard lock(m_mutex);
    altera(m_configuracoes);
    if (m_caminho_configuracoes.empty())
        return {};
    return salva_configuracoes(m_caminho_configuracoes, m_configuracoes);
}

void launcher::envia_configuracoes()
{
    Configuracoes c;
    {
        std::lock_guard lock(m_mutex);
        c = m_configuracoes;
        c.limite_velocidade = m_limite_da_execucao.value_or(c.limite_velocidade);
    }
    nlohmann::json const j {
        { "limite_velocidade", c.limite_velocidade },
        { "idioma", c.idioma },
        { "lingua", std::string(textos().tag) },
        { "pasta", at->Pasta },
        { "rodando", rodando.load() },
    };
    ctx->emit("configuracoes", { j.dump() });
}

void launcher::executa()
{
    // The run's deadline counts only the time it is not paused: a clock of its own adds up the
    // unpaused time and cancels the run once it reaches the limit.
    Context prazo = m_raiz.with_cancel();
    // Declared first so that it runs last: the deadline is released before the flag is cleared.
    ScopeGuard release_flag([this] { rodando.store(false); });
    ScopeGuard cancel_deadline([&] { prazo.cancel(); });
    // A run that ends while paused leaves the next one free to transfer.
    ScopeGuard resume_flow([this] { continua(); });
    std::jthread relogio([this, prazo](std::stop_token fim) {
        Clock::duration ativo {};
        auto antes = Clock::now();
        while (!fim.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto const agora = Clock::now();
            if (!pausado())
                ativo += agora - antes;
            antes = agora;
            if (ativo >= prazo_atualizacao) {
                logf("atualizacao: prazo de %d s esgotado", std::chrono::duration_cast<std::chrono::seconds>(prazo_atualizacao).count());
                prazo.cancel();
                return;
            }
        }
    });

    update::Atualizador corrida = *at.load();
    corrida.Textos = &textos();
    if (m_verificar_tudo.exchange(false))
        corrida.check = update::Check::Full;

    std::string const propria = platform::local_path(at->Pasta, k_copia_propria);

    // Asked before the run downloads anything.
    bool const consentido = m_baixar_agora.exchange(false);
    std::int64_t retidos = 0;
    corrida.before_download = [&](std::int64_t bytes) {
        retidos = bytes;
        return permite_download(bytes, consentido);
    };

    PhaseLog fases;
    auto manifesto = corrida.Atualiza(prazo, [&](std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total) {
        fases.observe(fase, feito, total);
        avisa(fase, texto, feito, total);
    });
    relogio.request_stop();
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
    if (is(err, update::err_download_withheld())) {
        // The folder was checked and nothing was downloaded: the page asks the player, offering the
        // copy on disk when there is one.
        std::string copia;
        if (folder_whole && existe(propria))
            copia = propria;
        else if (existe(instalado) && (folder_whole || outside_folder(instalado, at->Pasta)))
            copia = instalado;
        notef("atualizacao: %v", err);
        ctx->emit("limitada", { format("{\"bytes\":%d,\"copia\":%s}", retidos, copia.empty() ? "false" : "true") });
        principal.store(copia);
        return;
    }
    if (folder_whole && existe(propria)) {
        logf("atualizacao: %v", err);
        avisa(k_fase_offline, std::string(textos().offline_own_copy), 0, 0);
        principal.store(propria);
        return;
    }
    if (existe(instalado) && (folder_whole || outside_folder(instalado, at->Pasta))) {
        avisa(k_fase_offline, std::string(textos().offline_installed), 0, 0);
        principal.store(instalado);
        return;
    }
    logf("atualizacao sem jogo instalado: %v", err);
    // A journal left behind while this run failed for another reason still means a folder not to play.
    std::string const texto = unfinished && cause != FailureCause::Incomplete ? std::string(textos().incomplete)
                                                                              : texto_da_falha(err, textos(), at->Pasta);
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
        avisa(k_fase_erro, std::string(textos().failed_start), 0, 0);
        return;
    }
    processo->release();
    std::this_thread::sleep_for(espera_ao_fechar);
    ctx->quit();
}

void launcher::avisa(std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total)
{
    {
        std::lock_guard lock(m_aviso_mutex);
        m_ultimo_aviso = Progresso { fase, texto, feito, total };
    }
    // While the player has paused the download, its notices say so and keep their amounts.
    if (fase == k_fase_baixando && pausado()) {
        ctx->emit("progresso", { to_json(Progresso { k_fase_pausado, std::string(textos().paused), feito, total }) });
        return;
    }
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

void launcher::altera_pasta()
{
    if (rodando.load()) {
        logf("alterar pasta: recusado durante uma atualizacao");
        return;
    }
    if (!desktop) {
        logf("alterar pasta: seletor de pastas indisponivel");
        return;
    }
    auto escolha = desktop->pick_folder(std::string(textos().folder_choice), at->Pasta);
    if (!escolha) {
        logf("alterar pasta: %v", escolha.error());
        return;
    }
    if (!*escolha)
        return;
    bool esperado = false;
    if (!rodando.compare_exchange_strong(esperado, true)) {
        logf("alterar pasta: recusado durante uma atualizacao");
        return;
    }
    bool const moveu = move_para(**escolha);
    rodando.store(false);
    if (!moveu)
        return;
    // The page's settings show the new folder, and the folder is checked against the release at
    // once, as at start.
    envia_configuracoes();
    pronto();
}

bool launcher::move_para(std::string const& escolhida)
{
    // No path of the old folder stays offered while the game moves.
    principal.store("");
    auto const antes = at.load();
    std::string const destino = update::move_target(escolhida);
    update::MoveOptions opcoes = opcoes_mover;
    std::string const texto = fill(textos().moving, "folder", destino);
    opcoes.report = [&](std::int64_t feito, std::int64_t total) { avisa(k_fase_movendo, texto, feito, total); };
    opcoes.adopt = [this](std::string const& nova) {
        return grava_configuracoes([&nova](Configuracoes& c) { c.pasta = nova; });
    };
    if (!opcoes.stays) {
        // The launcher that lives in the game folder stays there, with the files it keeps beside itself.
        auto exe = platform::executable_path();
        if (exe && platform::local_path(platform::directory_of(*exe), ".") == platform::local_path(platform::absolute_path(antes->Pasta), ".")) {
            opcoes.stays = [nome = platform::file_name_of(*exe)](std::string const& entrada) {
                return entrada == nome || entrada.starts_with(nome + ".");
            };
        }
    }
    auto movido = update::move_game_folder(m_raiz, antes->Pasta, destino, opcoes);
    if (!movido) {
        logf("alterar pasta para %s: %v", destino, movido.error());
        std::string_view const modelo = is(movido.error(), platform::fs::err_disk_full()) ? textos().move_no_room : textos().move_failed;
        avisa(k_fase_erro, fill(modelo, "folder", destino), 0, 0);
        return false;
    }
    auto nova = std::make_shared<update::Atualizador>(*antes);
    nova->Pasta = destino;
    at.store(std::move(nova));
    notef("pasta do jogo: %s", destino);
    return true;
}

}
