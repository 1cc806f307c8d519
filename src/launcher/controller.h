#pragma once

#include "core/context.h"
#include "core/progresso.h"
#include "launcher/configuracoes.h"
#include "platform/process.h"
#include "shell/desktop.h"
#include "shell/shell.h"
#include "update/move_folder.h"
#include "update/update.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cm::launcher {

// A cell holding one text, replaced and read as a whole from any thread. Its own short lock guards
// only its own value, so it orders nothing else: each cell is independent of every other.
class CelulaTexto {
public:
    void store(std::string value)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    std::string load() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_value;
};

// The updater in use, replaced as a whole when the game moves to another folder. Each `->` reads the
// one in use at that moment and keeps it alive to the end of the caller's expression.
class CelulaAtualizador {
public:
    explicit CelulaAtualizador(std::shared_ptr<update::Atualizador const> at)
        : m_at(std::move(at))
    {
    }
    std::shared_ptr<update::Atualizador const> load() const
    {
        std::lock_guard lock(m_mutex);
        return m_at;
    }
    void store(std::shared_ptr<update::Atualizador const> at)
    {
        std::lock_guard lock(m_mutex);
        m_at = std::move(at);
    }
    std::shared_ptr<update::Atualizador const> operator->() const { return load(); }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<update::Atualizador const> m_at;
};

// The back end of the launcher screen: answers "pronto" with one update run at a time and "jogar"
// by starting the game. `rodando` and `principal` are the only state shared between tasks; no lock
// ties them together, and the orders of their reads and writes below are what keep them consistent.
//
// The page's events and their data values:
//   "pronto"            the page loaded, or the player asked to try again: the settings, then a run
//   "jogar"             start the game
//   "pausar"            pause the download in progress ("progresso" with the phase "pausado")
//   "continuar"         resume it
//   "configuracoes"     one JSON object with the members to change: `limite_velocidade` (bytes per
//                       second, 0 = none), `idioma` ("auto", "pt-BR", "en", "es"); saved and applied at once
//   "verificar"         a run with a full check of every file, unless one is going
//   "abrir_registros"   show the log folder in the system's file manager
//   "alterar_pasta"     the player asks for another game folder
//   "baixar"            the player allows a download held back: {"sempre": true} allows them for good
// The back end's events to the page:
//   "progresso"         one notice (see core/progresso.h); also "pausado" while the player paused
//   "configuracoes"     the settings: `limite_velocidade`, `idioma`, `lingua` (the tag in use, "auto"
//                       resolved), `pasta` (the game folder), `rodando` (whether a run is going); sent at
//                       each "pronto", after every change and after the game moved
//   "limitada"          a run held its download back on a metered connection: {"bytes", "copia"}
class launcher {
public:
    // Starts a task; the default runs it on a detached thread of its own.
    using Spawn = std::function<void(std::function<void()>)>;
    using StartProcess = std::function<Expected<platform::Process>(std::string const&, std::vector<std::string> const&, std::string const&)>;

    launcher(std::string servidor, std::string instalado, std::shared_ptr<update::Atualizador const> at);

    // The start hook: stores the application context, then subscribes to "pronto" and "jogar".
    void inicia(shell::App& app);

    // The settings of the file and the file they are saved to (empty: not saved); `sistema` names the
    // system's language for "auto". Called before `inicia`.
    void usa_configuracoes(Configuracoes c, std::string caminho, std::string sistema);
    // A speed cap for this run only (`-limite-velocidade`): in force and shown in place of the file's,
    // never saved, until the player saves one of their own.
    void limita_nesta_execucao(std::int64_t bytes_por_segundo);
    Configuracoes configuracoes() const;

    // The body of the update task.
    void executa();
    // The body of the play task.
    void jogar();
    // The progress callback handed to the updater; also sends the controller's own notices.
    void avisa(std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total);

    // True when the path names something that isn't a directory (links followed); false on any error.
    static bool existe(std::string const& path);

    // The update's transfers, through the updater's flow (see net/flow.h); nothing when it has none.
    // Paused, no byte comes in within a second and the partial files wait on disk; resumed, each goes
    // on from where it stopped. The run's deadline counts only the time it is not paused.
    void pausa();
    void continua();
    bool pausado() const;
    // The cap on the bytes per second of every transfer of the update together; 0 lifts it. It takes
    // effect at once, in a run as well.
    void limita_velocidade(std::int64_t bytes_por_segundo);

    // "alterar_pasta": asks the player for a folder (desktop's chooser) and moves the game there (see
    // update/move_folder.h), as a run of its own: no update and no game start while it goes. Once the
    // new folder holds the game it is remembered in the settings file and in use, the page gets the
    // settings again with the new `pasta`, and a fresh run checks it.
    void altera_pasta();

    std::string principal_atual() const;
    std::string pasta_atual() const { return at->Pasta; }
    bool rodando_agora() const { return rodando.load(); }

    // Called once, at the page's first "pronto": the window is shown and the page has loaded.
    std::function<void()> pagina_carregada;

    // Seams for tests: how tasks start, how the game starts, how long "jogar" waits before quitting.
    Spawn spawn;
    StartProcess start_process;
    Clock::duration espera_ao_fechar = std::chrono::milliseconds(600);
    Clock::duration prazo_atualizacao = std::chrono::minutes(30);
    // The folder chooser and the connection's metering; without one, no chooser and never metered.
    std::shared_ptr<shell::Desktop> desktop;
    // Options of the move (free-space margin, the launcher's own files that stay, test faults); the
    // controller fills in the rest.
    update::MoveOptions opcoes_mover;
    // Shows the log folder; the folder is `pasta_registros`.
    std::function<Status(std::string const&)> abre_pasta;
    std::string pasta_registros;

private:
    // Starts an update run unless one is going; `baixar` says the player allowed its download.
    void pronto(bool baixar = false);
    void comeca_corrida(bool baixar);
    void baixar(std::vector<std::string> const& valores);
    // Whether the run about to start may download on a metered connection.
    Status permite_download(std::int64_t bytes, bool consentido);
    // The move itself, under the running flag; false when nothing moved.
    bool move_para(std::string const& escolhida);
    void pausar();
    void continuar();
    void altera_configuracoes(std::string const& json);
    // Changes the settings under the lock and saves them to the file, if there is one.
    Status grava_configuracoes(std::function<void(Configuracoes&)> const& altera);
    void envia_configuracoes();
    Catalog const& textos() const { return *m_textos.load(); }

    shell::App* ctx = nullptr;
    Context m_raiz; // the application's lifetime; each update derives its deadline from it
    std::string servidor;
    std::string instalado;
    CelulaAtualizador at;
    std::atomic<bool> rodando { false };
    // Set by "baixar" for the next run only: the player said yes to this download.
    std::atomic<bool> m_baixar_agora { false };
    std::atomic<bool> m_pagina_avisada { false };
    CelulaTexto principal;

    std::atomic<Catalog const*> m_textos;
    std::atomic<bool> m_verificar_tudo { false }; // the next run checks every file
    mutable std::mutex m_mutex;                   // guards the four below
    Configuracoes m_configuracoes;
    std::string m_caminho_configuracoes;
    std::string m_idioma_sistema;
    std::optional<std::int64_t> m_limite_da_execucao;
    std::mutex m_aviso_mutex;
    Progresso m_ultimo_aviso; // the last notice of the updater, as it sent it
};

}
