/*
 * End-to-end tests for cm::launcher::launcher. Each Harness starts a local HTTPS server, builds
 * and signs a release, and drives the controller through a FakeApp that delivers page events and
 * records what is emitted. Tasks the controller spawns run on threads the harness joins. Waiting
 * for a run therefore means waiting for its final progresso notice (pronto, offline or erro) and
 * then for rodando_agora to turn false. The cases cover the fall-back order when an update fails,
 * half-installed folders, pausing and speed caps, settings sent from the page, metered connections
 * and moving the game folder.
 */
#include "core/log.h"
#include "core/progresso.h"
#include "fake_app.h"
#include "launcher/controller.h"
#include "net/client.h"
#include "net/flow.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/https_server.h"
#include "support/release_builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cm::test::FakeApp;
using cm::test::HttpsServer;
using cm::test::ReleaseBuilder;
using cm::test::Reply;
namespace fs = std::filesystem;

// This is the file name of the game folder's own copy of the game, which the fall-back offers when
// a run fails. The .exe suffix applies only on Windows.
std::string const k_own_copy =
#ifdef _WIN32
    "Cindermark.exe";
#else
    "Cindermark";
#endif

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_file(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are created first, so tests can drop files at nested paths inside the game
// folder.
void write_file(fs::path const& p, std::string const& content)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Collects log lines without their date and time.
class LogCapture {
public:
    LogCapture()
    {
        // The sink is called from the controller's task threads, so lines are stored under the
        // mutex. The trailing newline is dropped so tests can compare whole lines and line
        // prefixes.
        cm::set_log_sink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            auto text = line.substr(20); // "YYYY/MM/DD HH:MM:SS "
            if (!text.empty() && text.back() == '\n')
                text.remove_suffix(1);
            m_lines.emplace_back(text);
        });
    }
    ~LogCapture() { cm::set_log_sink({}); }
    // Returns a copy taken under the lock, so a test can read while more lines may still arrive.
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The fields of a "progresso" emission.
struct Notice {
    std::string fase;
    std::string texto;
    std::int64_t feito = 0;
    std::int64_t total = 0;
};

// Turns every emission into a Notice. Each emission must be progresso with one argument, except
// configuracoes, which is skipped. Any other name, such as limitada, fails the calling test
// through the EXPECTs.
std::vector<Notice> notices(FakeApp const& app)
{
    std::vector<Notice> out;
    for (auto const& e : app.emitted()) {
        // The settings the page shows are sent at each "pronto" as well.
        if (e.name == "configuracoes")
            continue;
        EXPECT_EQ(e.name, "progresso");
        EXPECT_EQ(e.values.size(), 1u);
        // The emitter writes the notice itself; parse back its four members.
        std::string const& j = e.values.at(0);
        auto text_member = [&](std::string const& name) {
            // The search lands on the key's opening quote. For fase, the text "fase":" is
            // name.size()+4 = 8 characters, so the offset points at the first character of the
            // value, which runs to the next quote.
            auto at = j.find("\"" + name + "\":\"") + name.size() + 4;
            return j.substr(at, j.find('"', at) - at);
        };
        auto number_member = [&](std::string const& name) {
            // For feito, the text "feito": is name.size()+3 = 8 characters. std::stoll then reads
            // the digits and stops at the comma or brace after them.
            auto at = j.find("\"" + name + "\":") + name.size() + 3;
            return std::stoll(j.substr(at));
        };
        out.push_back({ text_member("fase"), text_member("texto"), number_member("feito"), number_member("total") });
    }
    return out;
}

// True when any progresso emission holds one of the three final phases. It searches the raw JSON
// text, so neither member order nor the position of the notice matters.
bool ended(std::vector<FakeApp::Emitted> const& emitted)
{
    for (auto const& e : emitted) {
        if (e.name != "progresso")
            continue;
        for (char const* fase : { "\"fase\":\"pronto\"", "\"fase\":\"offline\"", "\"fase\":\"erro\"" }) {
            if (e.values.at(0).find(fase) != std::string::npos)
                return true;
        }
    }
    return false;
}

// One controller with its server, release, game folder and fake window. Tasks the controller starts
// run on threads that the harness joins.
struct Harness {
    Harness()
    {
        // These use EXPECT rather than ASSERT because gtest's ASSERT returns early, and a
        // constructor cannot return a value.
        auto s = HttpsServer::start();
        EXPECT_TRUE(s.has_value()) << s.error().text();
        server = std::move(*s);
        auto b = ReleaseBuilder::create("2.1");
        EXPECT_TRUE(b.has_value()) << b.error().text();
        release.emplace(std::move(*b));
        // The release holds a 17-byte shell script as its principal program and a 70000-byte data
        // file. Together they give the 70017 bytes the metered tests expect to be asked about.
        release->add("bin/jogo", "#!/bin/sh\nexit 0\n").add("dados/mapa.bin", std::string(70000, 'm')).principal("bin/jogo");
        // The static counter gives every harness in the process its own folder. Tests that build
        // several harnesses, or a harness beside the fixture's own, never share a folder.
        static int serial = 0;
        pasta = fs::path(::testing::TempDir()) / ("controller-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::remove_all(pasta);
        fs::create_directories(pasta);
    }

    // Order matters here. The controller's run is waited out first, then the app's handler threads
    // and the spawned tasks are joined. The game folder and settings file are removed only after
    // nothing can write to them any more.
    ~Harness()
    {
        if (ctl)
            wait_idle();
        app.join();
        for (auto& t : tasks)
            t.join();
        fs::remove_all(pasta);
        if (!settings_file.empty())
            fs::remove(settings_file);
    }

    // Gives the controller a settings file beside the game folder, holding `c`, as start-up would.
    void use_settings(cm::launcher::Configuracoes const& c = {})
    {
        // The file sits beside the game folder, not inside it, so moving or removing the folder
        // leaves the settings in place. The controller reads it back as start-up would, with a
        // fixed pt_BR locale.
        settings_file = pasta.string() + ".configuracoes.json";
        ASSERT_TRUE(cm::launcher::salva_configuracoes(settings_file, c));
        ctl->usa_configuracoes(cm::launcher::carrega_configuracoes(settings_file), settings_file, "pt_BR.UTF-8");
    }

    // The settings as a fresh start would read them from the file.
    cm::launcher::Configuracoes saved_settings() const { return cm::launcher::carrega_configuracoes(settings_file); }

    // Builds the updater against the harness server and the release's key, lets the test change it
    // through adjust, then creates the controller with the server origin and the optional
    // installed copy. spawn is replaced before inicia so every task becomes a thread the
    // destructor can join.
    void make(std::string instalado = "", std::function<void(cm::update::Atualizador&)> const& adjust = {})
    {
        auto at = std::make_shared<cm::update::Atualizador>();
        at->Base = server->url("/client/linux-amd64/");
        at->Pasta = pasta.string();
        at->Chave = release->chave();
        at->Cliente = cm::net::make_client(cm::net::updater_client_settings());
        if (adjust)
            adjust(*at);
        ctl = std::make_unique<cm::launcher::launcher>(server->origin(), std::move(instalado), at);
        // This runs on whatever thread spawns the task, so the list is guarded by the mutex.
        ctl->spawn = [this](std::function<void()> task) {
            std::lock_guard lock(tasks_mutex);
            tasks.emplace_back(std::move(task));
        };
        ctl->inicia(app);
    }

    void publish() { release->publish(*server, "/client/linux-amd64/"); }

    // Runs one update from "pronto" to its final notice and the flag's release.
    void run_update()
    {
        // Only emissions after this mark can end the wait. Otherwise a final notice from an
        // earlier run would satisfy it at once.
        std::size_t before = app.emitted().size();
        app.deliver("pronto");
        ASSERT_TRUE(app.wait_until([&](auto const& e) { return e.size() > before && ended({ e.begin() + static_cast<std::ptrdiff_t>(before), e.end() }); }));
        // The final notice can be emitted before the running flag drops, and wait_idle covers that
        // gap.
        wait_idle();
    }

    void wait_idle()
    {
        // Polls up to 2000 times every 5ms, about ten seconds, and then fails the test if a run is
        // still going.
        for (int i = 0; i < 2000 && ctl->rodando_agora(); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(ctl->rodando_agora());
    }

    std::unique_ptr<HttpsServer> server;
    std::optional<ReleaseBuilder> release;
    fs::path pasta;
    std::string settings_file;
    FakeApp app;
    std::unique_ptr<cm::launcher::launcher> ctl;
    std::mutex tasks_mutex;
    std::vector<std::thread> tasks;
};

class Controller : public ::testing::Test {
protected:
    // Every test gets a fresh harness, and TearDown destroys it explicitly so its joins and folder
    // removal happen before the next test.
    void SetUp() override { h = std::make_unique<Harness>(); }
    void TearDown() override { h.reset(); }
    std::unique_ptr<Harness> h;
};

TEST_F(Controller, StartHookSubscribesToThePagesEvents)
{
    // Nothing is published, but inicia alone must not fetch or emit anything.
    h->make();
    auto subs = h->app.subscriptions();
    std::sort(subs.begin(), subs.end());
    // The subscriptions are sorted because the order in which the controller subscribes is not
    // part of what is checked.
    EXPECT_EQ(subs, (std::vector<std::string> { "abrir_registros", "alterar_pasta", "baixar", "configuracoes", "continuar", "jogar", "pausar", "pronto", "verificar" }));
    EXPECT_TRUE(h->app.emitted().empty());
}

TEST_F(Controller, SuccessfulRunStoresTheManifestsExecutableInsideItsSubfolder)
{
    h->publish();
    h->make();
    h->run_update();
    auto n = notices(h->app);
    // At least three notices are expected: the check, at least one download notice, and the final
    // one.
    ASSERT_GE(n.size(), 3u);
    EXPECT_EQ(n.front().fase, "verificando");
    EXPECT_EQ(n.front().texto, "Procurando atualizações…");
    EXPECT_EQ(n.back().fase, "pronto");
    EXPECT_EQ(n.back().texto, "Tudo pronto · versão 2.1");
    // A successful final notice shows the progress as complete, with feito equal to total.
    EXPECT_EQ(n.back().feito, n.back().total);
    // The stored path is the manifest's principal program resolved inside the game folder, and
    // versao.txt records the version followed by a newline.
    EXPECT_EQ(h->ctl->principal_atual(), cm::platform::local_path(h->pasta.string(), "bin/jogo"));
    EXPECT_EQ(read_file(h->pasta / "versao.txt"), "2.1\n");
}

// Every way an update can fail, with what is on disk at that moment.
TEST_F(Controller, FailedRunFallsBackInOrder)
{
    // What is on disk before the run: the folder's own copy, a separately installed copy outside
    // the folder, either of those replaced by a directory, or nothing.
    enum class Disk { OwnCopy,
        OwnCopyIsDirectory,
        Installed,
        InstalledIsDirectory,
        Nothing };
    // Each way the run can fail, set up through the server's routes, the folder's contents or the
    // updater's limits.
    enum class Fault { Unreachable,
        BadSignature,
        InvalidManifest,
        DiskFull,
        FolderLocked,
        OlderRelease,
        Expired,
        InTheWay,
        Corrupted };
    // Reading the table: with an own copy the run ends offline with one log line, and that copy
    // becomes the path. With an installed copy it ends offline with no log line. With neither, it
    // ends in erro and the line starts "atualizacao sem jogo instalado". A directory in place of a
    // copy counts as no copy. A held folder lock rules out the own copy but not an installed copy
    // outside the folder.
    struct Case {
        char const* label;
        Disk disk;
        Fault fault;
        char const* fase;
        char const* texto;      // "<pasta>" stands for the game folder
        char const* log_prefix; // nullptr: no log line at all
        bool own_path;          // the stored path is the folder's own copy
        bool installed_path;    // the stored path is the installed copy
    } cases[] = {
        { "own copy, bad signature", Disk::OwnCopy, Fault::BadSignature, "offline",
            "Sem conexão com a atualização: dá para jogar a versão instalada.", "atualizacao: manifesto com assinatura invalida", true, false },
        { "own copy, unreachable", Disk::OwnCopy, Fault::Unreachable, "offline",
            "Sem conexão com a atualização: dá para jogar a versão instalada.", "atualizacao: servidor respondeu 404 para manifest.json", true, false },
        { "installed copy, no log line", Disk::Installed, Fault::BadSignature, "offline",
            "Atualização indisponível; usando o cliente instalado.", nullptr, false, true },
        { "own copy that is a directory counts as missing", Disk::OwnCopyIsDirectory, Fault::Unreachable, "erro",
            "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.", "atualizacao sem jogo instalado: ", false, false },
        { "installed directory counts as missing", Disk::InstalledIsDirectory, Fault::InvalidManifest, "erro",
            "A atualização publicada não passou na verificação de segurança. Tente mais tarde.", "atualizacao sem jogo instalado: manifesto invalido", false, false },
        { "nothing, bad signature", Disk::Nothing, Fault::BadSignature, "erro",
            "A atualização publicada não passou na verificação de segurança. Tente mais tarde.", "atualizacao sem jogo instalado: manifesto com assinatura invalida", false, false },
        { "nothing, unreachable", Disk::Nothing, Fault::Unreachable, "erro",
            "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.", "atualizacao sem jogo instalado: servidor respondeu 404", false, false },
        { "nothing, the release does not fit on the disk", Disk::Nothing, Fault::DiskFull, "erro",
            "O disco está cheio: libere espaço na pasta do jogo e tente de novo.", "atualizacao sem jogo instalado: espaço insuficiente em ", false, false },
        { "nothing, another run holds the folder", Disk::Nothing, Fault::FolderLocked, "erro",
            "Outra atualização já está em andamento nesta pasta.", "atualizacao sem jogo instalado: outra atualizacao em andamento em ", false, false },
        { "own copy, disk full", Disk::OwnCopy, Fault::DiskFull, "offline",
            "Sem conexão com a atualização: dá para jogar a versão instalada.", "atualizacao: espaço insuficiente em ", true, false },
        { "own copy, another run holds the folder: it may be rewriting the copy", Disk::OwnCopy, Fault::FolderLocked, "erro",
            "Outra atualização já está em andamento nesta pasta.", "atualizacao sem jogo instalado: outra atualizacao em andamento em ", false, false },
        { "installed copy outside the folder, another run holds the folder", Disk::Installed, Fault::FolderLocked, "offline",
            "Atualização indisponível; usando o cliente instalado.", nullptr, false, true },
        { "nothing, older release", Disk::Nothing, Fault::OlderRelease, "erro",
            "A atualização publicada é mais antiga que a versão instalada e foi recusada. Tente mais tarde.",
            "atualizacao sem jogo instalado: release mais antiga que a instalada: sequencia 9, a pasta já instalou a 10", false, false },
        { "own copy, older release", Disk::OwnCopy, Fault::OlderRelease, "offline",
            "Sem conexão com a atualização: dá para jogar a versão instalada.", "atualizacao: release mais antiga que a instalada", true, false },
        { "nothing, expired manifest", Disk::Nothing, Fault::Expired, "erro",
            "A atualização publicada não passou na verificação de segurança. Tente mais tarde.",
            "atualizacao sem jogo instalado: manifesto invalido: expirou em 2020-01-01T00:00:00Z", false, false },
        { "nothing, a directory where a file goes", Disk::Nothing, Fault::InTheWay, "erro",
            "Uma pasta ou arquivo em <pasta> ocupa o lugar de um arquivo do jogo. Remova-o e tente de novo.",
            "atualizacao sem jogo instalado: não deu para trocar dados/mapa.bin: rename ", false, false },
        { "own copy, a directory where a file goes", Disk::OwnCopy, Fault::InTheWay, "offline",
            "Sem conexão com a atualização: dá para jogar a versão instalada.", "atualizacao: não deu para trocar dados/mapa.bin: rename ", true, false },
        { "nothing, a file corrupt on every try", Disk::Nothing, Fault::Corrupted, "erro",
            "Um arquivo da atualização chegou corrompido mais de uma vez. Tente mais tarde.",
            "atualizacao sem jogo instalado: dados/mapa.bin chegou corrompido", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh harness per case, so no file, route or lock carries over between cases.
        Harness k;
        LogCapture log;

        // The installed copy's path is in the temporary directory outside the game folder. It is
        // named per process and removed at the end of every case.
        fs::path instalado = fs::path(::testing::TempDir()) / ("instalado-" + std::to_string(::getpid()));
        fs::remove_all(instalado);
        switch (c.disk) {
        case Disk::OwnCopy:
            write_file(k.pasta / k_own_copy, "velho");
            break;
        case Disk::OwnCopyIsDirectory:
            fs::create_directories(k.pasta / k_own_copy);
            break;
        case Disk::Installed:
            write_file(instalado, "instalado");
            break;
        case Disk::InstalledIsDirectory:
            fs::create_directories(instalado);
            break;
        case Disk::Nothing:
            break;
        }
        switch (c.fault) {
        case Fault::Unreachable:
            break; // nothing published: 404
        case Fault::BadSignature:
            k.publish();
            // The signature is valid, but for different text, so it fails against the published
            // manifest.
            k.server->route("/client/linux-amd64/manifest.sig", Reply::text(k.release->sign("outro documento") + "\n"));
            break;
        case Fault::OlderRelease:
            // The folder records sequence 10 as already installed and the release carries 9, so
            // the release is refused as older.
            write_file(k.pasta / "atualizacao.sequencia", "10\n");
            k.release->sequencia(9);
            k.publish();
            break;
        case Fault::Expired:
            // The manifest is signed correctly but expired long ago, so the rejection comes from
            // its date.
            k.release->sequencia(11).expira("2020-01-01T00:00:00Z");
            k.publish();
            break;
        case Fault::InvalidManifest: {
            // Appending " {}" leaves a text that is not a single JSON value. It is signed
            // correctly, so the run fails on the manifest's content and not on its signature.
            std::string doc = k.release->manifest_json() + " {}";
            k.publish();
            k.server->route("/client/linux-amd64/manifest.json", Reply::text(doc));
            k.server->route("/client/linux-amd64/manifest.sig", Reply::text(k.release->sign(doc) + "\n"));
            break;
        }
        case Fault::InTheWay:
            // A directory with a child inside sits where dados/mapa.bin must go, so the rename
            // that puts the file in place fails.
            fs::create_directories(k.pasta / "dados/mapa.bin/sub");
            k.publish();
            break;
        case Fault::Corrupted:
            k.publish();
            // Every fetch of the data file returns 70000 wrong bytes, the right size, so each
            // retry fails its check and the run stops with the corrupted message.
            k.server->route("/client/linux-amd64/dados/mapa.bin", Reply::text(std::string(70000, 'x')));
            break;
        case Fault::DiskFull:
        case Fault::FolderLocked:
            k.publish();
            break;
        }
        // Another run's hold on the folder, for as long as this case lasts.
        std::optional<cm::platform::fs::File> other_run;
        // The test process holds atualizacao.trava exclusively for the whole case, so the run's
        // own lock attempt must wait. The adjust below cuts that wait to 200ms.
        if (c.fault == Fault::FolderLocked)
            other_run.emplace(cm::platform::fs::lock_exclusive((k.pasta / "atualizacao.trava").string()).value());
        k.make(instalado.string(), [&](cm::update::Atualizador& at) {
            at.limits.lock_wait = 200ms;
            // More than any disk holds.
            if (c.fault == Fault::DiskFull)
                at.limits.free_space_margin = std::int64_t { 1 } << 60;
        });
        k.run_update();

        auto n = notices(k.app);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(n.back().fase, c.fase);
        std::string texto = c.texto;
        // Replaces the placeholder with the real folder; 7 is the length of "<pasta>".
        if (auto at = texto.find("<pasta>"); at != std::string::npos)
            texto.replace(at, 7, k.pasta.string());
        EXPECT_EQ(n.back().texto, texto);
        // A failure notice carries no progress amounts.
        EXPECT_EQ(n.back().feito, 0);
        EXPECT_EQ(n.back().total, 0);
        auto lines = log.lines();
        if (c.log_prefix) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.log_prefix, 0), 0u) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The expected path is the folder's own copy, else the installed copy, else empty, in
        // which case Play has nothing to start.
        std::string want = c.own_path ? cm::platform::local_path(k.pasta.string(), k_own_copy) : c.installed_path ? instalado.string()
                                                                                                                  : "";
        EXPECT_EQ(k.ctl->principal_atual(), want);
        fs::remove_all(instalado);
    }
}

// A commit phase cut short leaves the folder with files of two releases: nothing in it is offered, the
// installed copy only when it lives elsewhere, and Retry finishes the installation.
TEST_F(Controller, AFolderLeftHalfInstalledIsNeverOffered)
{
    // Where the separately installed copy lives: nowhere, outside the game folder, or inside it.
    // Inside, it is treated like the folder's own copy and is not offered.
    enum class Installed { None,
        Outside,
        Inside };
    struct Case {
        char const* label;
        Installed installed;
        // The error the hook returns for the second file. Its wrapped kind (in use, no permission,
        // or none) picks the sentence the player sees.
        cm::Error refusal;
        char const* fase;
        char const* texto; // "<pasta>" stands for the game folder
        bool installed_path;
    } const cases[] = {
        { "own copy, the game holds a file open", Installed::None, cm::Error::wrapping("rename: busy", cm::platform::fs::err_in_use()), "erro",
            "A atualização não terminou de instalar: um arquivo do jogo está aberto em outro programa. Feche o jogo e tente de novo para concluir a "
            "instalação.",
            false },
        { "own copy, no permission", Installed::None, cm::Error::wrapping("rename: denied", cm::platform::fs::err_no_permission()), "erro",
            "A atualização não terminou de instalar: sem permissão para gravar em <pasta>. Libere a gravação na pasta do jogo e tente de novo para "
            "concluir a instalação.",
            false },
        { "own copy, a cause of no known kind", Installed::None, cm::Error("rename: odd"), "erro",
            "A atualização não terminou de instalar. Tente de novo para concluir a instalação.", false },
        { "installed copy inside the folder", Installed::Inside, cm::Error::wrapping("rename: busy", cm::platform::fs::err_in_use()), "erro",
            "A atualização não terminou de instalar: um arquivo do jogo está aberto em outro programa. Feche o jogo e tente de novo para concluir a "
            "instalação.",
            false },
        { "installed copy outside the folder", Installed::Outside, cm::Error::wrapping("rename: busy", cm::platform::fs::err_in_use()), "offline",
            "Atualização indisponível; usando o cliente instalado.", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The hook reads this on the run's thread while the test clears it later, so the flag is
        // atomic.
        std::atomic<bool> refuse { true };
        Harness k;
        // An older release in the folder, with the folder's own copy of the game.
        write_file(k.pasta / k_own_copy, "velho");
        write_file(k.pasta / "bin/jogo", "velho");
        write_file(k.pasta / "dados/mapa.bin", "velho");
        fs::path instalado;
        if (c.installed == Installed::Outside)
            instalado = fs::path(::testing::TempDir()) / ("instalado-" + std::to_string(::getpid()));
        else if (c.installed == Installed::Inside)
            instalado = k.pasta / "instalado" / k_own_copy;
        if (!instalado.empty())
            write_file(instalado, "instalado");
        k.publish();
        // The second file of the release cannot take its place; the first already has.
        k.make(instalado.string(), [&](cm::update::Atualizador& at) {
            // Called with each relative path before its rename. Refusing dados/mapa.bin stops the
            // commit after bin/jogo has already been replaced, which is what the file checks
            // further down confirm.
            at.before_commit_rename = [&](std::string const& caminho) -> cm::Status {
                if (refuse && caminho == "dados/mapa.bin")
                    return cm::fail(c.refusal);
                return {};
            };
        });
        LogCapture log;
        k.run_update();
        auto n = notices(k.app);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(n.back().fase, c.fase);
        std::string texto = c.texto;
        if (auto at = texto.find("<pasta>"); at != std::string::npos)
            texto.replace(at, 7, k.pasta.string());
        EXPECT_EQ(n.back().texto, texto);
        EXPECT_EQ(k.ctl->principal_atual(), c.installed_path ? instalado.string() : "");
        // The folder now mixes releases: the data file is still old while the program is already
        // new.
        EXPECT_EQ(read_file(k.pasta / "dados/mapa.bin"), "velho");
        EXPECT_NE(read_file(k.pasta / "bin/jogo"), "velho");
        if (!c.installed_path) {
            ASSERT_EQ(log.lines().size(), 1u);
            // One log line names the incomplete installation and the file that could not be
            // replaced.
            EXPECT_EQ(log.lines()[0].rfind("atualizacao sem jogo instalado: instalação incompleta: não deu para trocar dados/mapa.bin", 0), 0u)
                << log.lines()[0];
        }

        // Retry, once the file can be replaced: the installation ends and Play starts the release.
        refuse = false;
        k.run_update();
        EXPECT_EQ(notices(k.app).back().fase, "pronto");
        EXPECT_EQ(k.ctl->principal_atual(), cm::platform::local_path(k.pasta.string(), "bin/jogo"));
        // After the retry the data file is the release's, and the journal file atualizacao.diario
        // is gone.
        EXPECT_EQ(read_file(k.pasta / "dados/mapa.bin"), std::string(70000, 'm'));
        EXPECT_FALSE(fs::exists(k.pasta / "atualizacao.diario"));
        if (c.installed == Installed::Outside)
            fs::remove(instalado);
    }
}

TEST_F(Controller, OnlyTheFirstProntoSaysThatThePageLoaded)
{
    h->publish();
    h->make();
    std::atomic<int> loaded { 0 };
    // The hook is set after make, so it counts only calls that come from page events.
    h->ctl->pagina_carregada = [&] { ++loaded; };
    h->app.deliver("jogar");
    // app.join waits for the jogar handler to finish before the count is read.
    h->app.join();
    EXPECT_EQ(loaded.load(), 0) << "\"jogar\" is no sign of the page";
    h->run_update();
    EXPECT_EQ(loaded.load(), 1);
    // The retry button's "pronto" and a second run say nothing more.
    h->run_update();
    EXPECT_EQ(loaded.load(), 1);
}

TEST_F(Controller, ProntoWhileRunningIsDroppedSilently)
{
    h->publish();
    // The manifest takes a while, so the first run is still going when the second "pronto" comes.
    Reply slow = Reply::text(h->release->manifest_json());
    // The manifest's headers arrive 400ms late, which keeps the first run open while two more
    // pronto events come in.
    slow.header_delay = 400ms;
    h->server->route("/client/linux-amd64/manifest.json", slow);
    h->make();
    LogCapture log;
    h->app.deliver("pronto");
    // Waits for the first emission, so the first run has surely started before the extra events
    // are delivered.
    ASSERT_TRUE(h->app.wait_until([](auto const& e) { return !e.empty(); }));
    h->app.deliver("pronto");
    h->app.deliver("pronto");
    ASSERT_TRUE(h->app.wait_until([](auto const& e) { return ended(e); }));
    h->wait_idle();
    h->app.join();
    // One manifest request, one verificando notice and no log line: the extra events were dropped,
    // not queued or reported.
    EXPECT_EQ(h->server->requests_for("/client/linux-amd64/manifest.json").size(), 1u);
    int verificando = 0;
    for (auto const& n : notices(h->app))
        verificando += n.fase == "verificando";
    EXPECT_EQ(verificando, 1);
    EXPECT_TRUE(log.lines().empty());
}

// The calls the screen's buttons will make: a cap that takes effect at once, a pause that holds the
// run with no byte coming in, and a resume that finishes it from where it stopped.
TEST_F(Controller, PausaHoldsTheRunAndContinuaGoesOnFromWhereItStopped)
{
    // 6 MiB of varying bytes, so a resume that misplaced its range would fail the final byte
    // comparison.
    std::string grande(6 << 20, '\0');
    for (std::size_t i = 0; i < grande.size(); ++i)
        grande[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
    h->release->add("dados/grande.bin", grande);
    h->publish();
    // The same Flow goes to the HTTP client and to the updater, so the controller's cap and pause
    // reach the transfers through it.
    auto flow = std::make_shared<cm::net::Flow>();
    h->make("", [&](cm::update::Atualizador& at) {
        cm::net::ClientSettings settings = cm::net::updater_client_settings();
        settings.flow = flow;
        at.flow = flow;
        at.Cliente = cm::net::make_client(settings);
        // One connection, so that the file comes whole and its resume is one range.
        at.limits.parallel_transfers = 1;
    });
    std::string const alvo = "/client/linux-amd64/dados/grande.bin";

    h->ctl->limita_velocidade(2'000'000);
    // The cap takes effect in the flow at once, even before any run.
    EXPECT_EQ(flow->rate(), 2'000'000);
    EXPECT_FALSE(h->ctl->pausado());

    auto baixando = [&] {
        std::int64_t feito = 0;
        for (auto const& n : notices(h->app)) {
            if (n.fase == "baixando")
                feito = std::max(feito, n.feito);
        }
        return feito;
    };
    h->app.deliver("pronto");
    // Waits until at least 1 MiB has been reported in a baixando notice, polling for up to about
    // ten seconds.
    for (int i = 0; i < 2000 && baixando() < (1 << 20); ++i)
        std::this_thread::sleep_for(5ms);
    h->ctl->pausa();
    EXPECT_TRUE(h->ctl->pausado());
    EXPECT_TRUE(flow->paused());

    // The first second lets transfers already in flight settle. During the second second, neither
    // the amount nor the number of emissions may change.
    std::this_thread::sleep_for(1s);
    std::int64_t const feito_1s = baixando();
    std::size_t const notices_1s = h->app.emitted().size();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(h->ctl->rodando_agora()) << "the run waits for the resume";
    EXPECT_EQ(baixando(), feito_1s);
    EXPECT_EQ(h->app.emitted().size(), notices_1s) << "no progress while paused";
    EXPECT_LT(feito_1s, static_cast<std::int64_t>(grande.size()));
    // Requests for the large file made so far. The resume must add exactly one more.
    std::size_t const pedidos_pausado = h->server->requests_for(alvo).size();

    // Removing the cap before resuming lets the rest finish quickly.
    h->ctl->limita_velocidade(0);
    h->ctl->continua();
    EXPECT_FALSE(h->ctl->pausado());
    ASSERT_TRUE(h->app.wait_until([](auto const& e) { return ended(e); }));
    h->wait_idle();
    auto n = notices(h->app);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back().fase, "pronto");
    EXPECT_TRUE(read_file(h->pasta / "dados/grande.bin") == grande);

    // The resume asked for the rest of the file only.
    auto const pedidos = h->server->requests_for(alvo);
    ASSERT_EQ(pedidos.size(), pedidos_pausado + 1);
    // A Range header other than bytes=0- shows the resume started past the first byte instead of
    // downloading the file again.
    auto const range = pedidos.back().header("Range");
    ASSERT_TRUE(range.has_value());
    EXPECT_TRUE(range->starts_with("bytes=")) << *range;
    EXPECT_NE(*range, "bytes=0-") << *range;
}

// A download the player pauses keeps its amounts on the screen, and the run's deadline does not count
// the pause; without a pause the same deadline still ends the run.
TEST(ControllerPause, APausedRunShowsPausadoAndItsDeadlineWaitsForTheResume)
{
    std::string grande(6 << 20, '\0');
    for (std::size_t i = 0; i < grande.size(); ++i)
        grande[i] = static_cast<char>((i * 29 + i / 3001) & 0xff);

    struct Case {
        char const* name;
        bool pause;
        char const* last_phase;
    };
    for (auto const& c : std::vector<Case> { { "paused past the deadline", true, "pronto" }, { "never paused", false, "erro" } }) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.release->add("dados/grande.bin", grande);
        h.publish();
        auto flow = std::make_shared<cm::net::Flow>();
        h.make("", [&](cm::update::Atualizador& at) {
            cm::net::ClientSettings settings = cm::net::updater_client_settings();
            settings.flow = flow;
            at.flow = flow;
            at.Cliente = cm::net::make_client(settings);
            at.limits.parallel_transfers = 1;
        });
        // At 1 MB/s, 6 MiB (6291456 bytes) needs about 6.3s, more than the 2.5s deadline. The
        // never-paused case must therefore end in erro, while the paused case sits 3s past that
        // time and still ends in pronto.
        h.ctl->prazo_atualizacao = 2500ms;
        h.ctl->limita_velocidade(1'000'000);

        auto last_download = [&] {
            std::optional<Notice> last;
            for (auto const& n : notices(h.app)) {
                if (n.fase == "baixando")
                    last = n;
            }
            return last;
        };
        auto last_phase_is = [](char const* fase) {
            return [fase](auto const& e) { return !e.empty() && e.back().values.at(0).find(std::string("\"fase\":\"") + fase + "\"") != std::string::npos; };
        };
        h.app.deliver("pronto");
        // Waits for 500000 bytes to be reported before the pause, polling for up to about ten
        // seconds.
        for (int i = 0; i < 2000 && (!last_download() || last_download()->feito < 500'000); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(last_download());
        if (c.pause) {
            h.app.deliver("pausar");
            ASSERT_TRUE(h.app.wait_until(last_phase_is("pausado")));
            std::this_thread::sleep_for(3s);
            auto n = notices(h.app);
            EXPECT_EQ(n.back().fase, "pausado");
            EXPECT_EQ(n.back().texto, "Pausado");
            // The pausado notice repeats the last download's amounts, so the screen keeps showing
            // them.
            EXPECT_EQ(n.back().feito, last_download()->feito);
            EXPECT_EQ(n.back().total, last_download()->total);
            EXPECT_TRUE(h.ctl->rodando_agora()) << "the pause does not count against the deadline";
            // The cap is lifted through the page's settings event before continuar, so the rest
            // finishes within the test's wait.
            h.app.deliver("configuracoes", { R"({"limite_velocidade": 0})" });
            h.app.deliver("continuar");
            ASSERT_TRUE(h.app.wait_until(last_phase_is("baixando")));
        }
        ASSERT_TRUE(h.app.wait_until([](auto const& e) { return ended(e); }));
        h.wait_idle();
        EXPECT_EQ(notices(h.app).back().fase, c.last_phase);
        // In both cases the flow is not left paused once the run ends.
        EXPECT_FALSE(flow->paused());
    }
}

// A cap given on the command line holds for this run and is shown, but never reaches the file: a save
// of anything else keeps the file's own cap; the player's own cap then replaces it.
TEST_F(Controller, ACommandLineCapHoldsForTheRunAndIsNeverSaved)
{
    auto flow = std::make_shared<cm::net::Flow>();
    h->make("", [&](cm::update::Atualizador& at) { at.flow = flow; });
    fs::path const arquivo = h->pasta.parent_path() / ("configuracoes-cap-" + std::to_string(::getpid()) + ".json");
    write_file(arquivo, R"({"limite_velocidade": 1000000})");
    // The file holds a cap of 1000000. The run's cap of 3000000 then overrides it in the flow
    // without touching the file.
    h->ctl->usa_configuracoes(cm::launcher::carrega_configuracoes(arquivo.string()), arquivo.string(), "pt_BR.UTF-8");
    h->ctl->limita_nesta_execucao(3'000'000);
    EXPECT_EQ(flow->rate(), 3'000'000);

    auto count_settings = [](auto const& e) { return std::count_if(e.begin(), e.end(), [](auto const& x) { return x.name == "configuracoes"; }); };
    auto last_settings = [&] {
        std::string last;
        for (auto const& e : h->app.emitted()) {
            if (e.name == "configuracoes")
                last = e.values.at(0);
        }
        return nlohmann::json::parse(last);
    };
    struct Case {
        char const* name;
        std::string request;
        std::int64_t rate;  // in force and shown
        std::int64_t saved; // in the file
    };
    // Worked through the table: a request without limite_velocidade keeps 3000000 in force and
    // 1000000 on disk. A request with it puts the player's value in both, and later requests keep
    // that value.
    std::vector<Case> const cases {
        { "another setting keeps the file's cap", R"({"idioma": "en"})", 3'000'000, 1'000'000 },
        { "the player's own cap replaces the run's", R"({"limite_velocidade": 2000000})", 2'000'000, 2'000'000 },
        { "and stays after", R"({"idioma": "es"})", 2'000'000, 2'000'000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const sent = count_settings(h->app.emitted());
        h->app.deliver("configuracoes", { c.request });
        // Each request is answered with one configuracoes emission, and counting them ties the
        // checks to this request.
        ASSERT_TRUE(h->app.wait_until([&](auto const& e) { return count_settings(e) > sent; }));
        EXPECT_EQ(flow->rate(), c.rate);
        EXPECT_EQ(last_settings().at("limite_velocidade"), c.rate);
        EXPECT_EQ(nlohmann::json::parse(read_file(arquivo)).at("limite_velocidade"), c.saved);
    }
    fs::remove(arquivo);
}

// The settings the dialog saves: applied to the transfers and the notices at once, written to the
// file with the members this build does not know, and sent back to the page; values out of range
// change nothing.
TEST_F(Controller, SettingsFromThePageAreAppliedSavedAndSentBack)
{
    auto flow = std::make_shared<cm::net::Flow>();
    h->make("", [&](cm::update::Atualizador& at) { at.flow = flow; });
    fs::path const arquivo = h->pasta.parent_path() / ("configuracoes-" + std::to_string(::getpid()) + ".json");
    // A member this build does not know. Every save must keep it beside the members the controller
    // writes.
    write_file(arquivo, R"({"outro": true})");
    cm::launcher::Configuracoes inicial = cm::launcher::carrega_configuracoes(arquivo.string());
    h->ctl->usa_configuracoes(inicial, arquivo.string(), "pt_BR.UTF-8");

    auto last_settings = [&] {
        std::string last;
        for (auto const& e : h->app.emitted()) {
            if (e.name == "configuracoes")
                last = e.values.at(0);
        }
        return last.empty() ? nlohmann::json() : nlohmann::json::parse(last);
    };
    auto count_settings = [](auto const& e) { return std::count_if(e.begin(), e.end(), [](auto const& x) { return x.name == "configuracoes"; }); };

    struct Case {
        char const* name;
        std::string request;
        std::int64_t rate;
        char const* idioma;
        char const* lingua;
    };
    // lingua is the catalog in use: auto resolves through the pt_BR locale given to
    // usa_configuracoes. The out-of-range request changes neither member, so the previous 0 and
    // auto stay.
    std::vector<Case> const cases {
        { "both", R"({"limite_velocidade": 5000000, "idioma": "es"})", 5'000'000, "es", "es" },
        { "limit only", R"({"limite_velocidade": 0})", 0, "es", "es" },
        { "language back to the system's", R"({"idioma": "auto"})", 0, "auto", "pt-BR" },
        { "out of range", R"({"limite_velocidade": -5, "idioma": "fr"})", 0, "auto", "pt-BR" },
        { "english and a cap", R"({"limite_velocidade": 250000, "idioma": "en"})", 250'000, "en", "en" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const sent = count_settings(h->app.emitted());
        h->app.deliver("configuracoes", { c.request });
        ASSERT_TRUE(h->app.wait_until([&](auto const& e) { return count_settings(e) > sent; }));
        EXPECT_EQ(flow->rate(), c.rate);
        auto const page = last_settings();
        EXPECT_EQ(page.at("limite_velocidade"), c.rate);
        EXPECT_EQ(page.at("idioma"), c.idioma);
        EXPECT_EQ(page.at("lingua"), c.lingua);
        EXPECT_EQ(page.at("pasta"), h->pasta.string());
        auto const saved = nlohmann::json::parse(read_file(arquivo));
        // The file holds exactly the limit, idioma and outro. pasta is not written while the
        // folder was never moved.
        EXPECT_EQ(saved, (nlohmann::json { { "limite_velocidade", c.rate }, { "idioma", c.idioma }, { "outro", true } }));
    }

    // The controller's own notices speak the language chosen last.
    h->run_update();
    auto n = notices(h->app);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back().fase, "erro");
    EXPECT_EQ(n.back().texto, "Could not connect to the server. Check your internet connection and try again.");
    // "pronto" sends the settings before the run.
    EXPECT_EQ(last_settings().at("idioma"), "en");
    fs::remove(arquivo);
}

// "verificar" reads every file again, whatever the record of the last check says, and repairs what
// changed; "abrir_registros" shows the log folder.
TEST_F(Controller, VerificarRepairsAFileTheRecordVouchedForAndAbrirRegistrosShowsTheLogFolder)
{
    h->publish();
    h->make();
    std::vector<std::string> shown;
    std::mutex shown_mutex;
    // abre_pasta is replaced by a recorder, so the test can see which folder abrir_registros asks
    // to open.
    h->ctl->pasta_registros = "/tmp/registros-do-launcher";
    h->ctl->abre_pasta = [&](std::string const& pasta) -> cm::Status {
        std::lock_guard lock(shown_mutex);
        shown.push_back(pasta);
        return {};
    };
    // The first run installs the release and records the files it checked.
    h->run_update();
    fs::path const mapa = h->pasta / "dados/mapa.bin";
    std::string const original = read_file(mapa);
    // A file written just before it was checked is read again by the next run; an hour old, the
    // record vouches for it from the next run on.
    auto const mtime = fs::last_write_time(mapa) - std::chrono::hours(1);
    fs::last_write_time(mapa, mtime);
    h->run_update();
    // Same file, size and modification time, other bytes: only a full check sees it.
    std::fstream(mapa, std::ios::in | std::ios::out | std::ios::binary) << std::string(original.size(), 'x');
    fs::last_write_time(mapa, mtime);

    // This run keeps the altered bytes because the record's size and time still match.
    h->run_update();
    ASSERT_TRUE(read_file(mapa) == std::string(original.size(), 'x')) << "a plain run trusts the record";

    std::size_t const before = h->app.emitted().size();
    // verificar starts a run that reads every file and downloads the changed one again, restoring
    // the original bytes.
    h->app.deliver("verificar");
    ASSERT_TRUE(h->app.wait_until([&](auto const& e) { return ended({ e.begin() + static_cast<std::ptrdiff_t>(before), e.end() }); }));
    h->wait_idle();
    EXPECT_EQ(notices(h->app).back().fase, "pronto");
    EXPECT_TRUE(read_file(mapa) == original);

    h->app.deliver("abrir_registros");
    h->app.join();
    std::lock_guard lock(shown_mutex);
    EXPECT_EQ(shown, (std::vector<std::string> { "/tmp/registros-do-launcher" }));
}

// Without a flow the calls change nothing and fail nothing.
TEST(ControllerWithoutFlow, CallsDoNothing)
{
    // This updater has no flow, so pausa, limita_velocidade and continua find nothing to act on,
    // and pausado stays false.
    cm::launcher::launcher l("https://example.com", "", std::make_shared<cm::update::Atualizador>());
    l.pausa();
    EXPECT_FALSE(l.pausado());
    l.limita_velocidade(1000);
    l.continua();
    EXPECT_FALSE(l.pausado());
}

TEST_F(Controller, JogarDoesNothingUnlessAPathIsReadyAndNoUpdateRuns)
{
    std::vector<std::string> started;
    // Records the program instead of starting it. An empty Process counts as a successful start.
    auto record_start = [&](std::string const& program, std::vector<std::string> const&, std::string const&) -> cm::Expected<cm::platform::Process> {
        started.push_back(program);
        return cm::platform::Process(nullptr);
    };

    // Before any "pronto".
    h->make();
    h->ctl->start_process = record_start;
    // With no delay, a successful jogar quits the app at once, which the final quit count checks.
    h->ctl->espera_ao_fechar = 0ms;
    h->ctl->jogar();
    EXPECT_TRUE(started.empty());

    // After a run that ended in "erro".
    h->run_update();
    h->ctl->jogar();
    EXPECT_TRUE(started.empty());

    // While a run is going: a fresh "pronto" clears the stored path at once.
    h->publish();
    h->run_update();
    ASSERT_FALSE(h->ctl->principal_atual().empty());
    // The slow manifest keeps the new run going long enough to try jogar during it.
    Reply slow = Reply::text(h->release->manifest_json());
    slow.header_delay = 300ms;
    h->server->route("/client/linux-amd64/manifest.json", slow);
    h->app.deliver("pronto");
    ASSERT_TRUE(h->app.wait_until([](auto const& e) { return e.size() >= 1 && e.back().values[0].find("verificando") != std::string::npos; }));
    // The stored path is already empty while the run checks for updates, so jogar during the run
    // starts nothing.
    EXPECT_TRUE(h->ctl->principal_atual().empty());
    h->ctl->jogar();
    EXPECT_TRUE(started.empty());
    h->wait_idle();

    // Ready.
    h->ctl->jogar();
    ASSERT_EQ(started.size(), 1u);
    // After the run, jogar starts the principal program in the game folder once and quits the app
    // once.
    EXPECT_EQ(started[0], cm::platform::local_path(h->pasta.string(), "bin/jogo"));
    EXPECT_EQ(h->app.quits(), 1);
}

TEST_F(Controller, PlayStartsTheGameInTheGameFolderAndQuitsAbout600msLater)
{
    fs::path record = h->pasta.parent_path() / ("jogo-" + std::to_string(::getpid()) + ".txt");
    fs::remove(record);
    // A fresh release whose game records its arguments and working directory.
    auto rebuilt = ReleaseBuilder::create("2.1");
    ASSERT_TRUE(rebuilt.has_value());
    h->release.emplace(std::move(*rebuilt));
    // The script writes each argument and then its working directory, one per line, into the
    // record file outside the game folder.
    h->release->add("bin/jogo", "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$(pwd)\" > '" + record.string() + "'\n").principal("bin/jogo");
    h->publish();
    h->make();
    h->run_update();
    // Downloaded files arrive without execute permission; starting the game takes care of that.

    h->app.deliver("jogar");
    auto const clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(h->app.wait_for_quit(5s));
    auto waited = h->app.quit_at() - clicked;
    // The app quits no sooner than 600ms after Play. The 3s upper bound keeps the wait from
    // drifting.
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 3s);

    // The game runs on its own, so the test polls up to about two seconds for its record.
    for (int i = 0; i < 200 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(10ms);
    // The game receives --servidor and the origin, and its working directory is the game folder.
    EXPECT_EQ(read_file(record), "--servidor\n" + h->server->origin() + "\n" + h->pasta.string() + "\n");
    fs::remove(record);
}

TEST_F(Controller, GameThatCannotStartReportsErroAndStaysReady)
{
    h->publish();
    h->make();
    h->run_update();
    std::string const path = h->ctl->principal_atual();
    // The game folder disappears before Play: the start fails on the working directory.
    fs::remove_all(h->pasta);
    LogCapture log;
    h->ctl->jogar();
    auto n = notices(h->app);
    EXPECT_EQ(n.back().fase, "erro");
    EXPECT_EQ(n.back().texto, "Não foi possível abrir o jogo. Tente de novo.");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("abrir o jogo: ", 0), 0u);
    // The path stays so Play can be tried again, and the app does not quit.
    EXPECT_EQ(h->ctl->principal_atual(), path);
    EXPECT_EQ(h->app.quits(), 0);
}

// The player reads every notice in the language of the updater's catalog; the log lines, which support
// reads, stay as they are.
TEST_F(Controller, NoticesSpeakTheCatalogsLanguageAndLogLinesDoNot)
{
    h->publish();
    // The updater's Textos decides the language of every notice, including those the controller
    // emits itself.
    h->make("", [](cm::update::Atualizador& at) { at.Textos = &cm::catalog(cm::Language::Es); });
    h->run_update();
    auto n = notices(h->app);
    ASSERT_GE(n.size(), 3u);
    EXPECT_EQ(n.front().texto, "Buscando actualizaciones…");
    EXPECT_EQ(n[1].fase, "baixando");
    EXPECT_EQ(n[1].texto, "Descargando la versión 2.1…");
    EXPECT_EQ(n.back().texto, "Todo listo · versión 2.1");

    fs::remove_all(h->pasta);
    LogCapture log;
    h->ctl->jogar();
    EXPECT_EQ(notices(h->app).back().texto, "No se pudo abrir el juego. Inténtalo de nuevo.");
    ASSERT_EQ(log.lines().size(), 1u);
    // The log line keeps its own wording whatever catalog the notices use.
    EXPECT_EQ(log.lines()[0].rfind("abrir o jogo: ", 0), 0u);

    // No release any more, and the folder's own copy on disk: the fall-back's notice and log line.
    Harness k;
    write_file(k.pasta / k_own_copy, "velho");
    k.make("", [](cm::update::Atualizador& at) { at.Textos = &cm::catalog(cm::Language::En); });
    LogCapture log2;
    k.run_update();
    EXPECT_EQ(notices(k.app).back().texto, "No connection to the update: you can play the installed version.");
    ASSERT_EQ(log2.lines().size(), 1u);
    EXPECT_EQ(log2.lines()[0].rfind("atualizacao: servidor respondeu 404", 0), 0u);
}

}

namespace {

// The desktop as a test sets it: a chooser that gives the test's answer, and a metering flag.
class FakeDesktop final : public cm::shell::Desktop {
public:
    // Counts each call and returns the preset answer. An empty optional means the player
    // cancelled, and an error means no chooser is available.
    cm::Expected<std::optional<std::string>> pick_folder(std::string const&, std::string const&) override
    {
        ++picks;
        return answer;
    }
    // Read from the run's thread while the test sets it, hence the atomic.
    bool connection_metered() override { return metered.load(); }

    cm::Expected<std::optional<std::string>> answer = std::optional<std::string> {};
    std::atomic<bool> metered { false };
    std::atomic<int> picks { 0 };
};

// Emissions with this name from index from on, taken from a snapshot of everything emitted.
std::vector<FakeApp::Emitted> named(FakeApp const& app, std::string const& name, std::size_t from = 0)
{
    std::vector<FakeApp::Emitted> out;
    auto const all = app.emitted();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].name == name)
            out.push_back(all[i]);
    }
    return out;
}

// The progress notices from the `from`-th emission on.
std::vector<Notice> progress_from(FakeApp const& app, std::size_t from)
{
    // Only progresso emissions are copied into a scratch FakeApp. notices expects every other
    // emission to be progresso, so names such as limitada must be filtered out first.
    FakeApp only;
    auto const all = app.emitted();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].name == "progresso")
            only.emit(all[i].name, all[i].values);
    }
    return notices(only);
}

// Waits for the end of the run that the last event started: its final notice or the metered question.
void wait_for_answer(Harness& h, std::size_t from)
{
    ASSERT_TRUE(h.app.wait_until([&](auto const& e) {
        std::vector<FakeApp::Emitted> const after(e.begin() + static_cast<std::ptrdiff_t>(from), e.end());
        // A run stopped by the metered question emits limitada and no final notice, so either one
        // ends the wait.
        return ended(after) || std::any_of(after.begin(), after.end(), [](auto const& x) { return x.name == "limitada"; });
    }));
    h.app.join();
    h.wait_idle();
}

// This is the download size the metered question must report: the 17-byte script plus the
// 70000-byte data file.
std::int64_t const k_release_bytes = 17 + 70000; // bin/jogo and dados/mapa.bin

}

// On a metered connection a run checks the folder and then asks before it downloads, unless the player
// said once to always download; the question offers the copy on disk, which "jogar" then starts.
TEST(ControllerMetered, AsksBeforeDownloadingOnAMeteredConnection)
{
    struct Case {
        char const* label;
        bool metered;
        bool copy_on_disk;
        bool remembered;
        bool asks;
    };
    // The question is asked only on a metered connection without remembered consent. A copy on
    // disk changes only the question's copia member, not whether it is asked.
    for (Case const& c : {
             Case { "unmetered", false, false, false, false },
             Case { "unmetered, copy on disk", false, true, false, false },
             Case { "unmetered, consent remembered", false, false, true, false },
             Case { "unmetered, copy on disk, consent remembered", false, true, true, false },
             Case { "metered", true, false, false, true },
             Case { "metered, copy on disk", true, true, false, true },
             Case { "metered, consent remembered", true, false, true, false },
             Case { "metered, copy on disk, consent remembered", true, true, true, false },
         }) {
        SCOPED_TRACE(c.label);
        Harness h;
        h.publish();
        if (c.copy_on_disk)
            write_file(h.pasta / k_own_copy, "old game");
        h.make();
        auto desktop = std::make_shared<FakeDesktop>();
        desktop->metered = c.metered;
        // The desktop is set after make but before the first pronto, so the first run already sees
        // the metering.
        h.ctl->desktop = desktop;
        cm::launcher::Configuracoes settings;
        settings.baixar_em_conexao_limitada = c.remembered;
        // The consent reaches the controller only through the settings file, written and read back
        // as start-up would.
        h.use_settings(settings);

        h.app.deliver("pronto");
        wait_for_answer(h, 0);
        auto const asked = named(h.app, "limitada");
        bool const downloaded = fs::exists(h.pasta / "dados/mapa.bin");
        if (!c.asks) {
            EXPECT_TRUE(asked.empty());
            EXPECT_TRUE(downloaded);
            EXPECT_EQ(h.ctl->principal_atual(), cm::platform::local_path(h.pasta.string(), "bin/jogo"));
            continue;
        }
        ASSERT_EQ(asked.size(), 1u);
        // The question carries the bytes still to download, 70017 for this release, and whether a
        // copy is on disk.
        EXPECT_EQ(asked[0].values, (std::vector<std::string> { "{\"bytes\":" + std::to_string(k_release_bytes) + ",\"copia\":" + (c.copy_on_disk ? "true" : "false") + "}" }));
        EXPECT_FALSE(downloaded);
        EXPECT_TRUE(h.server->requests_for("/client/linux-amd64/dados/mapa.bin").empty());
        auto const n = progress_from(h.app, 0);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(n.front().fase, "verificando");
        // The run stopped after the check. There is no final notice, and the stored path is the
        // own copy when one exists, so jogar can start it.
        EXPECT_FALSE(ended(h.app.emitted()));
        EXPECT_EQ(h.ctl->principal_atual(), c.copy_on_disk ? cm::platform::local_path(h.pasta.string(), k_own_copy) : "");
    }
}

// "baixar" downloads this once; only a ticked "sempre" is remembered, so that the next run on the
// metered connection asks again or not.
TEST(ControllerMetered, BaixarDownloadsAndRemembersOnlyWhenTicked)
{
    struct Case {
        char const* answer;
        bool remembered;
    };
    // The third answer is not an object, so it counts as not ticked. Every answer still downloads
    // this once.
    for (Case const& c : { Case { R"({"sempre":true})", true }, Case { R"({"sempre":false})", false }, Case { "[1]", false } }) {
        SCOPED_TRACE(c.answer);
        Harness h;
        h.publish();
        h.make();
        auto desktop = std::make_shared<FakeDesktop>();
        desktop->metered = true;
        h.ctl->desktop = desktop;
        h.use_settings();
        h.app.deliver("pronto");
        wait_for_answer(h, 0);
        ASSERT_EQ(named(h.app, "limitada").size(), 1u);

        std::size_t mark = h.app.emitted().size();
        h.app.deliver("baixar", { c.answer });
        wait_for_answer(h, mark);
        EXPECT_EQ(progress_from(h.app, mark).back().fase, "pronto");
        EXPECT_EQ(read_file(h.pasta / "dados/mapa.bin"), std::string(70000, 'm'));
        // The choice is checked both in the controller's settings and in the file a fresh start
        // would read.
        EXPECT_EQ(h.ctl->configuracoes().baixar_em_conexao_limitada, c.remembered);
        EXPECT_EQ(h.saved_settings().baixar_em_conexao_limitada, c.remembered);

        // A file gone missing: the next run has something to download again.
        fs::remove(h.pasta / "dados/mapa.bin");
        mark = h.app.emitted().size();
        h.app.deliver("pronto");
        wait_for_answer(h, mark);
        // Only remembered consent skips the question on the next run. Otherwise that run stops
        // again before downloading.
        EXPECT_EQ(named(h.app, "limitada", mark).size(), c.remembered ? 0u : 1u);
        EXPECT_EQ(fs::exists(h.pasta / "dados/mapa.bin"), c.remembered);
    }
}

// "alterar_pasta": the chooser's answer decides; a move that fails leaves the game where it was, in
// use; one that succeeds is remembered, told to the page's settings, and checked by a fresh run.
TEST(ControllerFolder, AlterarPastaMovesTheGameWhereThePlayerChose)
{
    enum class Answer { Cancel,
        NoChooser,
        Folder,
        FolderButMoveFails };
    struct Case {
        char const* label;
        Answer answer;
        char const* log_prefix; // nullptr: no log line
    };
    for (Case const& c : {
             Case { "cancelled", Answer::Cancel, nullptr },
             Case { "no chooser in a silent run", Answer::NoChooser, "alterar pasta: seletor de pastas indisponivel" },
             Case { "moved", Answer::Folder, nullptr },
             Case { "the move fails half way", Answer::FolderButMoveFails, "alterar pasta para " },
         }) {
        SCOPED_TRACE(c.label);
        Harness h;
        h.publish();
        h.make();
        h.run_update();
        std::string const old = h.pasta.string();
        std::string const chosen = old + "-novo";
        fs::remove_all(chosen);
        auto desktop = std::make_shared<FakeDesktop>();
        // An error from pick_folder means the chooser is unavailable, and its message becomes the
        // log line's reason.
        if (c.answer == Answer::NoChooser)
            desktop->answer = cm::fail(cm::Error("seletor de pastas indisponivel: o launcher nao tem janela"));
        else if (c.answer != Answer::Cancel)
            desktop->answer = std::optional<std::string>(chosen);
        if (c.answer == Answer::FolderButMoveFails) {
            // The move fails when it reaches the dados entry. The test then checks that the game
            // stays whole in the old folder and that the chosen folder does not exist.
            h.ctl->opcoes_mover.before_step = [](std::string const& entry) {
                return entry == "dados" ? cm::Status(cm::fail(cm::Error("falha ao mover dados"))) : cm::Status {};
            };
        }
        h.ctl->desktop = desktop;
        h.use_settings();

        LogCapture log;
        std::size_t const mark = h.app.emitted().size();
        h.app.deliver("alterar_pasta");
        h.app.join();
        h.wait_idle();
        // Only a successful move starts a run, so only then is there a final notice to wait for.
        if (c.answer == Answer::Folder) {
            ASSERT_TRUE(h.app.wait_until([&](auto const& e) { return ended({ e.begin() + static_cast<std::ptrdiff_t>(mark), e.end() }); }));
        }
        h.wait_idle();

        // The chooser is asked exactly once in every case, including the failing ones.
        EXPECT_EQ(desktop->picks.load(), 1);
        auto const lines = log.lines();
        if (c.log_prefix) {
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(lines.front().starts_with(c.log_prefix)) << lines.front();
        }
        auto const n = progress_from(h.app, mark);
        bool const moved = c.answer == Answer::Folder;
        std::string const now = moved ? chosen : old;
        EXPECT_EQ(h.ctl->pasta_atual(), now);
        // Only a successful move is saved to the settings file. A cancelled or failed one leaves
        // pasta empty.
        EXPECT_EQ(h.saved_settings().pasta, moved ? chosen : "");
        // The page's settings learn the new folder at once.
        auto const told = named(h.app, "configuracoes", mark);
        if (moved) {
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(nlohmann::json::parse(told.front().values.at(0)).at("pasta"), chosen);
        } else {
            EXPECT_TRUE(told.empty());
        }
        EXPECT_EQ(read_file(fs::path(now) / "dados/mapa.bin"), std::string(70000, 'm'));
        EXPECT_EQ(read_file(fs::path(now) / "versao.txt"), "2.1\n");
        switch (c.answer) {
        case Answer::Cancel:
        case Answer::NoChooser:
            EXPECT_TRUE(n.empty());
            EXPECT_TRUE(c.log_prefix || lines.empty());
            break;
        case Answer::Folder:
            ASSERT_GE(n.size(), 2u);
            EXPECT_EQ(n.front().fase, "movendo");
            EXPECT_EQ(n.front().texto, "Movendo o jogo para " + chosen + "…");
            EXPECT_EQ(n.back().fase, "pronto");
            EXPECT_FALSE(fs::exists(old));
            // The run after the move checks the moved files and downloads nothing again. The data
            // file was requested only once, by the first run.
            EXPECT_TRUE(h.server->requests_for("/client/linux-amd64/dados/mapa.bin").size() == 1u);
            EXPECT_EQ(h.ctl->principal_atual(), cm::platform::local_path(chosen, "bin/jogo"));
            break;
        case Answer::FolderButMoveFails:
            ASSERT_FALSE(n.empty());
            EXPECT_EQ(n.back().fase, "erro");
            EXPECT_EQ(n.back().texto, "Não foi possível mover o jogo para " + chosen + ". Ele continua na pasta de antes.");
            EXPECT_FALSE(fs::exists(chosen));
            break;
        }
        fs::remove_all(chosen);
        h.pasta = old;
    }
}

// What the player chose outlives the process: a fresh start reads the moved folder and the consent to
// download on a metered connection from the settings file; the command line's folder still wins for
// its own run.
TEST(ControllerFolder, FolderAndConsentSurviveARestart)
{
    Harness h;
    h.publish();
    h.make();
    std::string const old = h.pasta.string();
    std::string const chosen = old + "-novo";
    fs::remove_all(chosen);
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->metered = true;
    desktop->answer = std::optional<std::string>(chosen);
    h.ctl->desktop = desktop;
    // The settings file lies beside the original folder, so it stays in place when the game moves.
    h.use_settings();

    h.app.deliver("pronto");
    wait_for_answer(h, 0);
    ASSERT_EQ(named(h.app, "limitada").size(), 1u);
    std::size_t mark = h.app.emitted().size();
    // Ticking sempre stores the consent in the settings file before the folder is moved.
    h.app.deliver("baixar", { R"({"sempre":true})" });
    wait_for_answer(h, mark);
    mark = h.app.emitted().size();
    h.app.deliver("alterar_pasta");
    ASSERT_TRUE(h.app.wait_until([&](auto const& e) { return ended({ e.begin() + static_cast<std::ptrdiff_t>(mark), e.end() }); }));
    h.app.join();
    h.wait_idle();
    ASSERT_EQ(h.ctl->pasta_atual(), chosen);
    // Something to download again, so that the restarted run meets the metered connection.
    fs::remove(fs::path(chosen) / "dados/mapa.bin");

    // The restart, as start-up makes it: only the settings file carries what the player chose.
    cm::launcher::Configuracoes const lidas = cm::launcher::carrega_configuracoes(h.settings_file);
    // A folder given explicitly wins over the remembered one. An empty one takes the pasta from
    // the settings.
    EXPECT_EQ(cm::launcher::pasta_do_jogo(old, lidas, "/launcher"), old);
    std::string const pasta = cm::launcher::pasta_do_jogo("", lidas, "/launcher");
    ASSERT_EQ(pasta, chosen);
    // A new updater and controller built only from what the file provided, as a fresh process
    // would build them.
    auto at = std::make_shared<cm::update::Atualizador>();
    at->Base = h.server->url("/client/linux-amd64/");
    at->Pasta = pasta;
    at->Chave = h.release->chave();
    at->Cliente = cm::net::make_client(cm::net::updater_client_settings());
    FakeApp app;
    std::mutex tasks_mutex;
    std::vector<std::thread> tasks;
    {
        cm::launcher::launcher restarted(h.server->origin(), "", at);
        restarted.spawn = [&](std::function<void()> task) {
            std::lock_guard lock(tasks_mutex);
            tasks.emplace_back(std::move(task));
        };
        restarted.desktop = desktop;
        restarted.usa_configuracoes(lidas, h.settings_file, "pt_BR.UTF-8");
        restarted.inicia(app);
        app.deliver("pronto");
        EXPECT_TRUE(app.wait_until([](auto const& e) { return ended(e); }));
        app.join();
        for (int i = 0; i < 2000 && restarted.rodando_agora(); ++i)
            std::this_thread::sleep_for(5ms);
        std::lock_guard lock(tasks_mutex);
        for (auto& t : tasks)
            t.join();
    }
    // The remembered consent means the metered connection asks nothing, and the first settings
    // sent to the page already show the chosen folder.
    EXPECT_TRUE(named(app, "limitada").empty());
    auto const settings = named(app, "configuracoes");
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(nlohmann::json::parse(settings.front().values.at(0)).at("pasta"), chosen);
    EXPECT_EQ(notices(app).back().fase, "pronto");
    EXPECT_EQ(read_file(fs::path(chosen) / "dados/mapa.bin"), std::string(70000, 'm'));
    fs::remove_all(chosen);
}
