#include "core/format.h"
#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "net/client.h"
#include "net/flow.h"
#include "support/https_server.h"
#include "support/release_builder.h"
#include "support/served_release.h"
#include "core/log.h"
#include "platform/fs.h"
#include "transfer/response.h"
#include "transfer/retry.h"
#include "update/staged_apply.h"
#include "update/state_record.h"
#include "update/throttle.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cm::test::payload;
using cm::test::read_file;
using cm::test::ReleaseBuilder;
using cm::test::Reply;
using cm::test::write_file;
using cm::update::Atualizador;

auto const& k_prefix = cm::test::k_release_prefix;

struct Aviso {
    std::string fase;
    std::string texto;
    std::int64_t feito;
    std::int64_t total;
    cm::Clock::time_point at;
};

class UpdateServer : public cm::test::ServedRelease {
protected:
    UpdateServer()
        : ServedRelease("1.0", "cm-update")
    {
    }
    void SetUp() override
    {
        ServedRelease::SetUp();
        if (HasFatalFailure())
            return;
        m_pasta = m_root + "/jogo";
        std::filesystem::create_directory(m_pasta);
        m_updater = updater_of(m_pasta);
        // Long enough for the stalls that some tests make on purpose.
        m_updater.limits.stall_window = 2s;
        m_updater.limits.retry_after_cap = 300ms;
    }

    ReleaseBuilder& release() { return *m_release; }

    cm::Expected<cm::update::Manifesto> run(cm::Context const& ctx = {})
    {
        return m_updater.Atualiza(ctx, [this](std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total) {
            m_avisos.push_back(Aviso { fase, texto, feito, total, cm::Clock::now() });
        });
    }

    std::string local(std::string const& caminho) const { return m_pasta + "/" + caminho; }
    static bool exists(std::string const& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

    // Names left in the test's folder that end in ".baixando", sorted.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        for (auto const& e : std::filesystem::recursive_directory_iterator(m_root)) {
            if (e.path().string().ends_with(".baixando"))
                out.push_back(e.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Requests for files, that is every request but the two documents.
    std::vector<std::string> file_requests() const
    {
        std::vector<std::string> out;
        for (auto const& r : m_server->requests()) {
            if (r.target != k_prefix + "manifest.json" && r.target != k_prefix + "manifest.sig")
                out.push_back(r.target);
        }
        return out;
    }

    std::vector<Aviso> baixando() const
    {
        std::vector<Aviso> out;
        for (auto const& a : m_avisos) {
            if (a.fase == "baixando")
                out.push_back(a);
        }
        return out;
    }

    std::string m_pasta;
    Atualizador m_updater;
    std::vector<Aviso> m_avisos;
};

// The manifest and its signature.

TEST_F(UpdateServer, DocumentSizeLimit)
{
    release().add("a.exe", "x");
    std::string const base = release().manifest_json();
    std::string const good_sig = release().sign(base);
    // JSON white space after the object pads a document to any size without changing its meaning.
    auto padded_manifest = [&](std::size_t size) { return base + std::string(size - base.size(), ' '); };
    auto padded_sig = [&](std::size_t size) { return good_sig + std::string(size - good_sig.size(), '\n'); };

    struct Case {
        char const* label;
        std::string manifest; // empty: the base document
        std::string sig;      // empty: its signature
        bool gzip;
        char const* error; // empty: passes
        std::size_t requests;
    };
    Case const cases[] = {
        { "manifest at the limit", padded_manifest(1048576), "", false, "", 2 },
        { "manifest one byte over", padded_manifest(1048577), "", false, "manifesto invalido: manifest.json grande demais", 1 },
        { "manifest far over", padded_manifest(3 << 20), "", false, "manifesto invalido: manifest.json grande demais", 1 },
        { "decoded size counts, not the gzip size", padded_manifest(1048577), "", true,
            "manifesto invalido: manifest.json grande demais", 1 },
        { "signature at the limit", "", padded_sig(1048576), false, "", 2 },
        { "signature one byte over", "", padded_sig(1048577), false, "manifesto invalido: manifest.sig grande demais", 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const manifest = c.manifest.empty() ? base : c.manifest;
        Reply manifest_reply = Reply::text(manifest);
        manifest_reply.gzip = c.gzip;
        m_server->route(k_prefix + "manifest.json", manifest_reply);
        m_server->route(k_prefix + "manifest.sig", Reply::text(c.sig.empty() ? release().sign(manifest) : c.sig));
        std::size_t const before = m_server->requests().size();

        auto r = m_updater.Manifesto({});
        EXPECT_EQ(m_server->requests().size() - before, c.requests);
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(r->Principal, "a.exe");
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido()));
        EXPECT_FALSE(cm::is(r.error(), cm::update::ErrAssinaturaInvalida()));
    }
}

// A pause while a document comes drops its transfer; the document is asked for again once resumed
// and the run goes on as if nothing had happened.
TEST_F(UpdateServer, APauseWhileTheManifestComesAsksForItAgainAfterTheResume)
{
    release().add("a.exe", "conteudo");
    publish();
    // The manifest's body stops early for a while, so that the pause finds its read in progress.
    Reply slow = Reply::text(release().manifest_json());
    slow.stall_after = 10;
    slow.stall = 1500ms;
    m_server->route(k_prefix + "manifest.json", slow);
    std::thread pauser([&] {
        std::this_thread::sleep_for(300ms);
        m_updater.flow->pause();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(m_server->requests_for(k_prefix + "manifest.json").size(), 1u) << "no request while paused";
        m_updater.flow->resume();
    });
    auto r = run();
    pauser.join();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(read_file(local("a.exe")), "conteudo");
    EXPECT_EQ(m_server->requests_for(k_prefix + "manifest.json").size(), 2u);
}

TEST_F(UpdateServer, SignatureText)
{
    release().add("a.exe", "conteudo");
    std::string const manifest = release().manifest_json();
    std::string const sig = release().sign(manifest);
    ASSERT_EQ(sig.size(), 88u);
    auto other = ReleaseBuilder::create().value();

    struct Case {
        char const* label;
        std::string manifest;
        std::string sig;
        bool verifies;
    };
    Case const cases[] = {
        { "bare", manifest, sig, true },
        { "trailing LF", manifest, sig + "\n", true },
        { "trailing CR LF", manifest, sig + "\r\n", true },
        { "white space around", manifest, " \t\v\f" + sig + "\n\n", true },
        { "Unicode white space around", manifest, "\xE2\x80\x83" + sig + "\xC2\xA0\xE3\x80\x80", true },
        { "broken over lines", manifest, sig.substr(0, 30) + "\n" + sig.substr(30, 30) + "\r\n" + sig.substr(60) + "\n", true },
        { "line break inside the padding", manifest, sig.substr(0, 87) + "\r\n=", true },
        { "space inside", manifest, sig.substr(0, 40) + " " + sig.substr(40), false },
        { "tab inside", manifest, sig.substr(0, 40) + "\t" + sig.substr(40), false },
        { "padding removed", manifest, sig.substr(0, 86) + "\n", false },
        { "text after the padding", manifest, sig + "AAAA", false },
        { "empty", manifest, "", false },
        { "only white space", manifest, " \n", false },
        { "one byte more in the manifest", manifest + "\n", sig, false },
        { "manifest trimmed", manifest.substr(0, manifest.size() - 1), sig, false },
        { "another key's signature", manifest, other.sign(manifest), false },
        { "signature of 63 bytes", manifest,
            cm::crypto::base64_encode(std::vector<std::uint8_t>(63, 7)), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_server->route(k_prefix + "manifest.json", Reply::text(c.manifest));
        m_server->route(k_prefix + "manifest.sig", Reply::text(c.sig));
        auto r = m_updater.Manifesto({});
        if (c.verifies) {
            EXPECT_TRUE(r.has_value()) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        // Always the sentinel itself, never wrapped.
        EXPECT_TRUE(r.error().same(cm::update::ErrAssinaturaInvalida())) << r.error().text();
    }

    m_server->route(k_prefix + "manifest.json", Reply::text(manifest));
    m_server->route(k_prefix + "manifest.sig", Reply::text(sig));
    for (std::size_t size : { 0u, 31u, 33u }) {
        SCOPED_TRACE(size);
        Atualizador wrong_key = m_updater;
        wrong_key.Chave.resize(size);
        auto r = wrong_key.Manifesto({});
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().same(cm::update::ErrAssinaturaInvalida()));
    }
}

TEST_F(UpdateServer, SignedButMalformedManifest)
{
    release().add("a.exe", "x");
    struct Case {
        char const* label;
        std::string manifest;
        char const* error; // prefix of the error text
    };
    std::string const good = release().manifest_json();
    Case const cases[] = {
        { "text after the closing brace", good + "x", "manifesto invalido: " },
        { "byte-order mark", "\xEF\xBB\xBF" + good, "manifesto invalido: " },
        { "no version", R"({"principal": "a", "arquivos": [{"caminho": "a", "sha256": ")" + release().file("a.exe").sha256 + R"(", "tamanho": 1}]})",
            "manifesto invalido: sem versao ou arquivos" },
        { "empty list", R"({"versao": "1", "principal": "a", "arquivos": []})", "manifesto invalido: sem versao ou arquivos" },
        { "top-level null", "null", "manifesto invalido: sem versao ou arquivos" },
        { "unsafe path", R"({"versao": "1", "principal": "a", "arquivos": [{"caminho": "../a", "sha256": "", "tamanho": 1}]})",
            "manifesto invalido: caminho \"../a\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_server->route(k_prefix + "manifest.json", Reply::text(c.manifest));
        m_server->route(k_prefix + "manifest.sig", Reply::text(release().sign(c.manifest)));
        auto r = m_updater.Manifesto({});
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido()));
    }
}

// A signed release whose names would break a folder on some system, or take the place of the folder's
// own files, is refused as it arrives: the installed release, its records and its files stay as they were,
// and no file is requested.
TEST_F(UpdateServer, ANameThatBreaksTheFolderIsRefusedBeforeTheFolderChanges)
{
    release().add("Cindermark.exe", "jogo 1").add("data/a.txt", "dados 1");
    publish();
    ASSERT_TRUE(run().has_value());
    auto const snapshot = [this] {
        std::map<std::string, std::string> out;
        for (auto const& e : std::filesystem::recursive_directory_iterator(m_pasta))
            out[e.path().string()] = e.is_directory() ? "<pasta>" : read_file(e.path().string());
        return out;
    };
    auto const before = snapshot();
    ASSERT_TRUE(before.contains(local("versao.txt")));

    struct Case {
        char const* label;
        std::string extra;
    } const cases[] = {
        { "a folder that differs in case", "Data/b.txt" },
        { "a file that differs in case", "DATA/A.TXT" },
        { "question mark", "what?.txt" },
        { "pipe", "pipe|x" },
        { "trailing dot", "trail." },
        { "trailing space", "space " },
        { "the version file", "versao.txt" },
        { "the state record", "atualizacao.estado" },
        { "a temporary's name", "data/a.txt.baixando" },
        { "listed twice", "data/a.txt" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Release 2.0 changes every file: taken, it would change the folder.
        release().files().clear();
        release().versao("2.0").add("Cindermark.exe", "jogo 2").add("data/a.txt", "dados 2").add(c.extra, "x");
        publish();
        std::size_t const requests = m_server->requests().size();
        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido())) << r.error().text();
        EXPECT_NE(r.error().text().find(cm::format("%q", c.extra)), std::string::npos) << r.error().text();
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(m_server->requests().size(), requests + 2) << "only the two documents";
    }
}

TEST_F(UpdateServer, StatusOtherThan200NamesTheDocument)
{
    release().add("a.exe", "x");
    publish();
    struct Case {
        char const* label;
        std::string target;
        Reply reply;
        char const* error;
    };
    Reply not_modified = Reply::text("", 304);
    Reply partial = Reply::text("{", 206);
    Reply created = Reply::text("{}", 201);
    Case const cases[] = {
        { "304 for the manifest", "manifest.json", not_modified, "servidor respondeu 304 para manifest.json" },
        { "206 for the manifest", "manifest.json", partial, "servidor respondeu 206 para manifest.json" },
        { "201 for the manifest", "manifest.json", created, "servidor respondeu 201 para manifest.json" },
        { "404 for the signature", "manifest.sig", Reply::text("no", 404), "servidor respondeu 404 para manifest.sig" },
        { "500 for the signature", "manifest.sig", Reply::text("", 500), "servidor respondeu 500 para manifest.sig" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        publish();
        m_server->route(k_prefix + c.target, c.reply);
        auto r = m_updater.Manifesto({});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_FALSE(cm::is(r.error(), cm::update::ErrManifestoInvalido()));
    }

    // Redirects are followed and the status of the final answer counts.
    publish();
    m_server->route(k_prefix + "manifest.json", Reply::redirect("/elsewhere/manifest.json"));
    m_server->route("/elsewhere/manifest.json", Reply::text(release().manifest_json()));
    EXPECT_TRUE(m_updater.Manifesto({}).has_value());
}

TEST_F(UpdateServer, EveryRequestAsksCachesNotToAnswer)
{
    release().add("Cindermark.exe", "exe").add("data/b c.pak", "dados");
    publish();
    m_server->route(k_prefix + "data/b%20c.pak", Reply::text("dados"));
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> targets;
    for (auto const& req : requests) {
        targets.push_back(req.target);
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.header("Cache-Control").value_or(""), "no-cache") << req.target;
    }
    // The documents first, then the two files, which come at once and in either order.
    ASSERT_EQ(targets.size(), 4u);
    std::sort(targets.begin() + 2, targets.end());
    EXPECT_EQ(targets, (std::vector<std::string> { k_prefix + "manifest.json", k_prefix + "manifest.sig", k_prefix + "Cindermark.exe", k_prefix + "data/b%20c.pak" }));
}

// The update run.

TEST_F(UpdateServer, FirstRunDownloadsEverythingThenNothingIsPending)
{
    // The files one after another, so that the first report is the first file's (ParallelTransfers
    // covers the reports of several files at once).
    m_updater.limits.parallel_transfers = 1;
    std::string const big = payload(300000);
    release().versao("2.1.0").add("Cindermark.exe", "MZ exe").add("data/maps/ilha.pak", big).add("vazio.txt", "");
    publish();

    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Principal, "Cindermark.exe");
    EXPECT_EQ(r->Versao, "2.1.0");
    EXPECT_EQ(read_file(local("Cindermark.exe")), "MZ exe");
    EXPECT_EQ(read_file(local("data/maps/ilha.pak")), big);
    EXPECT_TRUE(exists(local("vazio.txt")));
    EXPECT_EQ(std::filesystem::file_size(local("vazio.txt")), 0u);
    EXPECT_EQ(read_file(local("versao.txt")), "2.1.0\n");
    EXPECT_TRUE(leftovers().empty());

    std::int64_t const total = 6 + 300000;
    ASSERT_GE(m_avisos.size(), 4u);
    EXPECT_EQ(m_avisos.front().fase, "verificando");
    EXPECT_EQ(m_avisos.front().texto, "Procurando atualiza\xC3\xA7\xC3\xB5"
                                      "es\xE2\x80\xA6");
    EXPECT_EQ(m_avisos.front().feito, 0);
    EXPECT_EQ(m_avisos.front().total, 0);
    EXPECT_EQ(m_avisos.back().fase, "pronto");
    EXPECT_EQ(m_avisos.back().texto, "Tudo pronto \xC2\xB7 vers\xC3\xA3o 2.1.0");
    EXPECT_EQ(m_avisos.back().feito, total);
    EXPECT_EQ(m_avisos.back().total, total);
    auto reports = baixando();
    // The first chunk of each non-empty file reports; the empty file never does.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].feito, 6);
    EXPECT_GT(reports[1].feito, 6);
    EXPECT_LE(reports[1].feito, 6 + 65536) << "one report per chunk of at most 64 KiB";
    std::int64_t last = 0;
    for (auto const& a : reports) {
        EXPECT_EQ(a.texto, "Baixando vers\xC3\xA3o 2.1.0\xE2\x80\xA6");
        EXPECT_EQ(a.total, total);
        EXPECT_GT(a.feito, last);
        EXPECT_LE(a.feito, total);
        last = a.feito;
    }

    // The second run finds everything in place: the two documents only, and "pronto" with 0 and 0.
    write_file(local("versao.txt"), "antiga\n");
    std::size_t const before = m_server->requests().size();
    m_avisos.clear();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(m_server->requests().size() - before, 2u);
    ASSERT_EQ(m_avisos.size(), 2u);
    EXPECT_EQ(m_avisos[0].fase, "verificando");
    EXPECT_EQ(m_avisos[1].fase, "pronto");
    EXPECT_EQ(m_avisos[1].feito, 0);
    EXPECT_EQ(m_avisos[1].total, 0);
    EXPECT_EQ(read_file(local("versao.txt")), "2.1.0\n") << "a stale version file is put right even with nothing pending";
    EXPECT_FALSE(exists(local("versao.txt.novo")));
}

TEST_F(UpdateServer, EmptyFileGoesThroughTheTemporaryWithoutReport)
{
    release().add("a.exe", "exe").add("logs/vazio.log", "");
    write_file(local("a.exe"), "exe");
    write_file(local("logs/vazio.log"), "sobrou");
    publish();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(file_requests(), (std::vector<std::string> { k_prefix + "logs/vazio.log" }));
    EXPECT_EQ(std::filesystem::file_size(local("logs/vazio.log")), 0u);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(baixando().empty());
    ASSERT_EQ(m_avisos.size(), 2u);
    EXPECT_EQ(m_avisos[1].fase, "pronto");
    EXPECT_EQ(m_avisos[1].total, 0);
    EXPECT_EQ(read_file(local("versao.txt")), "1.0\n") << "something was downloaded, if only an empty file";
}

TEST_F(UpdateServer, PendingByMissingSizeOrContent)
{
    release().add("igual.bin", "mesmo conteudo").add("outro.bin", "abcdef").add("curto.bin", "abcdef").add("falta.bin", "f").add("maiusculo.bin", "M");
    auto& upper = release().file("maiusculo.bin");
    for (auto& c : upper.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_file(local("igual.bin"), "mesmo conteudo");
    write_file(local("outro.bin"), "abcdeX");
    write_file(local("curto.bin"), "abc");
    write_file(local("maiusculo.bin"), "M");

    auto manifest = cm::update::decode_manifest(release().manifest_json()).value();
    auto pendentes = m_updater.Pendentes(manifest).value();
    std::vector<std::string> names;
    for (auto const& a : pendentes.Arquivos)
        names.push_back(a.Caminho);
    // Upper-case digests never match the lower-case digits of the local file.
    EXPECT_EQ(names, (std::vector<std::string> { "outro.bin", "curto.bin", "falta.bin", "maiusculo.bin" }));
    EXPECT_EQ(pendentes.Total, 6 + 6 + 1 + 1);
}

TEST_F(UpdateServer, UpperCaseDigestFailsAsCorrupt)
{
    release().add("a.exe", "conteudo");
    auto& f = release().file("a.exe");
    for (auto& c : f.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    publish();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "a.exe chegou corrompido, tente de novo");
    }
    EXPECT_FALSE(exists(local("a.exe")));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateServer, BadBodiesLeaveTheOldFile)
{
    // One file after another, so that a.exe is always whole before data/x.pak fails (several at once,
    // the failure may cancel it first: ParallelTransfers covers that).
    m_updater.limits.parallel_transfers = 1;
    std::string const content = payload(200000, 7);
    release().add("a.exe", "exe").add("data/x.pak", content);
    struct Case {
        char const* label;
        Reply reply;
        char const* error; // empty: an error of the client
        bool partial_kept; // the transfer was cut, not refused: its bytes wait to be resumed
    };
    Reply longer = Reply::text(content + "!");
    Reply shorter = Reply::text(content.substr(0, content.size() - 1));
    Reply other = Reply::text(payload(200000, 8));
    Reply cut = Reply::text(content);
    cut.send_only = 100000;
    Reply gzip_longer = Reply::text(content + "!");
    gzip_longer.gzip = true;
    Reply missing = Reply::text("nao", 404);
    Case const cases[] = {
        { "one byte more", longer, "data/x.pak chegou corrompido, tente de novo", false },
        { "one byte less", shorter, "data/x.pak chegou corrompido, tente de novo", false },
        { "same size, other bytes", other, "data/x.pak chegou corrompido, tente de novo", false },
        { "gzip, one byte more decoded", gzip_longer, "data/x.pak chegou corrompido, tente de novo", false },
        { "connection lost on every try", cut, "", true },
        { "not found", missing, "servidor respondeu 404 para data/x.pak", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        publish();
        write_file(local("data/x.pak"), "versao antiga");
        m_server->route(k_prefix + "data/x.pak", c.reply);
        auto r = run();
        ASSERT_FALSE(r.has_value());
        if (std::string_view(c.error).empty())
            EXPECT_NE(r.error().text().find("Get "), std::string::npos) << r.error().text();
        else
            EXPECT_EQ(r.error().text(), c.error);
        EXPECT_FALSE(cm::is(r.error(), cm::update::ErrManifestoInvalido()));
        EXPECT_EQ(read_file(local("data/x.pak")), "versao antiga");
        // a.exe came whole and waits, verified, for a run that gets every file.
        std::vector<std::string> expected { local("a.exe.baixando") };
        if (c.partial_kept)
            expected.push_back(local("data/x.pak.baixando"));
        EXPECT_EQ(leftovers(), expected);
        EXPECT_FALSE(exists(local("a.exe")));
        EXPECT_FALSE(exists(local("versao.txt")));
        std::filesystem::remove(local("data/x.pak.baixando"));
    }
}

TEST_F(UpdateServer, GzipEncodedResponses)
{
    std::string const content = std::string(500000, 'z') + payload(1000);
    release().add("a.exe", content);
    std::string const manifest = release().manifest_json();
    for (auto [target, body] : { std::pair { "manifest.json", manifest }, std::pair { "manifest.sig", release().sign(manifest) },
             std::pair { "a.exe", content } }) {
        Reply reply = Reply::text(body);
        reply.gzip = true;
        m_server->route(k_prefix + target, reply);
    }
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(read_file(local("a.exe")), content);
    EXPECT_EQ(m_avisos.back().feito, static_cast<std::int64_t>(content.size()));
}

TEST_F(UpdateServer, FilesystemFailures)
{
    release().add("a.exe", "exe").add("data/x.pak", "conteudo");
    publish();
    struct Case {
        char const* label;
        std::function<void()> prepare;
        std::string error;
        bool requested; // whether data/x.pak was asked for
    };
    Case const cases[] = {
        { "a directory where the file should be",
            [&] { std::filesystem::create_directories(local("data/x.pak/sub")); },
            "não deu para trocar data/x.pak: rename " + local("data/x.pak.baixando") + " "
                + local("data/x.pak") + ": Is a directory",
            true },
        { "a file where the directory should be", [&] { write_file(local("data"), "arquivo"); },
            "mkdir " + local("data") + ": Not a directory", false },
        { "the temporary cannot be created", [&] { std::filesystem::create_directories(local("data/x.pak.baixando")); },
            "remove " + local("data/x.pak.baixando") + ": Is a directory", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(m_pasta);
        std::filesystem::create_directory(m_pasta);
        c.prepare();
        std::size_t const before = m_server->requests_for(k_prefix + "data/x.pak").size();
        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(m_server->requests_for(k_prefix + "data/x.pak").size() - before, c.requested ? 1u : 0u);
        EXPECT_FALSE(exists(local("versao.txt")));
    }
    // The rename failure keeps the system's error in the chain.
    std::filesystem::remove_all(m_pasta);
    std::filesystem::create_directories(local("data/x.pak"));
    auto r = run();
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->text(), "rename " + local("data/x.pak.baixando") + " " + local("data/x.pak") + ": Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(local("data/x.pak")));
    // Found before the commit phase: nothing was renamed, no journal stays, and both verified
    // temporaries wait for a run that can place them.
    EXPECT_FALSE(exists(local("a.exe")));
    EXPECT_FALSE(exists(local("atualizacao.diario")));
    EXPECT_EQ(leftovers(), (std::vector<std::string> { local("a.exe.baixando"), local("data/x.pak.baixando") }));
}

TEST_F(UpdateServer, TheGameFolderItselfNeverUpdates)
{
    // "." names the folder itself: a name that ends in a dot, refused with the release before anything
    // is fetched or written.
    release().add("a.exe", "exe").add(".", "ponto");
    publish();
    m_server->route(k_prefix.substr(0, k_prefix.size() - 1), Reply::text("ponto"));
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido())) << r.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(m_pasta));
    EXPECT_FALSE(exists(local("a.exe")));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(UpdateServer, ThirdOfFiveFailingLeavesTheOldReleaseWhole)
{
    // One file after another, in the pending list's order (ParallelTransfers covers several at once).
    m_updater.limits.parallel_transfers = 1;
    for (int i = 1; i <= 5; ++i) {
        release().add(cm::format("f/%d.bin", i), payload(1000, static_cast<unsigned>(i)));
        write_file(local(cm::format("f/%d.bin", i)), cm::format("antigo %d", i));
    }
    write_file(local("versao.txt"), "0.9\n");
    publish();
    m_server->route(k_prefix + "f/3.bin", Reply::text("", 404));

    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "servidor respondeu 404 para f/3.bin");
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(read_file(local(cm::format("f/%d.bin", i))), cm::format("antigo %d", i)) << i;
    EXPECT_EQ(read_file(local("versao.txt")), "0.9\n");
    EXPECT_EQ(file_requests(), (std::vector<std::string> { k_prefix + "f/1.bin", k_prefix + "f/2.bin", k_prefix + "f/3.bin" }))
        << "later entries are not attempted";
    // The two verified files wait, whole, for the next run.
    EXPECT_EQ(leftovers(), (std::vector<std::string> { local("f/1.bin.baixando"), local("f/2.bin.baixando") }));
    EXPECT_EQ(read_file(local("f/1.bin.baixando")), payload(1000, 1));
    EXPECT_EQ(read_file(local("f/2.bin.baixando")), payload(1000, 2));
    EXPECT_NE(m_avisos.back().fase, "pronto");

    publish();
    std::size_t const before = file_requests().size();
    m_avisos.clear();
    ASSERT_TRUE(run().has_value());
    auto const after = file_requests();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
        (std::vector<std::string> { k_prefix + "f/3.bin", k_prefix + "f/4.bin", k_prefix + "f/5.bin" }));
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(read_file(local(cm::format("f/%d.bin", i))), payload(1000, static_cast<unsigned>(i))) << i;
    EXPECT_EQ(read_file(local("versao.txt")), "1.0\n");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(exists(local("atualizacao.diario")));
    // All five were pending; two of them were already done when the run began.
    EXPECT_EQ(m_avisos.back().feito, 5000);
}

TEST_F(UpdateServer, LeftoverWithoutValidatorStartsOver)
{
    release().add("a.exe", "novo");
    publish();
    write_file(local("a.exe.baixando"), payload(100000));
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("a.exe")), "novo");
    EXPECT_FALSE(exists(local("a.exe.baixando")));

    // On a failed download the leftover goes too.
    release().file("a.exe").tamanho = 5;
    publish();
    write_file(local("a.exe.baixando"), payload(100000));
    ASSERT_FALSE(run().has_value());
    EXPECT_FALSE(exists(local("a.exe.baixando")));
    EXPECT_EQ(read_file(local("a.exe")), "novo");
}

TEST_F(UpdateServer, DeadlineInTheMiddleOfATransfer)
{
    std::string const content = payload(400000);
    release().add("a.exe", content);
    publish();
    Reply slow = Reply::file(content, "v1");
    slow.stall_after = 100000;
    slow.stall = 5s;
    m_server->route(k_prefix + "a.exe", slow);
    write_file(local("a.exe"), "antigo");

    auto const start = cm::Clock::now();
    auto r = run(cm::Context().with_timeout(1500ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(cm::Clock::now() - start, 4s);
    EXPECT_TRUE(cm::is(r.error(), cm::err_deadline_exceeded())) << r.error().text();
    EXPECT_EQ(read_file(local("a.exe")), "antigo");
    ASSERT_FALSE(baixando().empty()) << "the part before the stall was written and reported";
    // The bytes before the deadline stay for the next run, which asks for the rest only.
    EXPECT_EQ(leftovers(), (std::vector<std::string> { local("a.exe.baixando") }));
    EXPECT_EQ(std::filesystem::file_size(local("a.exe.baixando")), 100000u);
    m_server->route(k_prefix + "a.exe", Reply::file(content, "v1"));
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("a.exe")), content);
    auto const requests = m_server->requests_for(k_prefix + "a.exe");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=100000-");
    EXPECT_EQ(requests[1].header("If-Range").value_or(""), "\"v1\"");
}

TEST_F(UpdateServer, ReportsEachFilesFirstChunkThenAtMostEvery100ms)
{
    // The reports of files fetched one after another, each from its own transfer loop.
    m_updater.limits.parallel_transfers = 1;
    // Many small files: each one's single chunk reports, however close together they come.
    for (int i = 0; i < 8; ++i)
        release().add(cm::format("p/%d", i), payload(100, static_cast<unsigned>(i)));
    // One file that stalls twice as long as the interval in the middle.
    std::string const big = payload(600000);
    release().add("grande.bin", big);
    publish();
    Reply stalled = Reply::text(big);
    stalled.stall_after = 300000;
    stalled.stall = 350ms;
    m_server->route(k_prefix + "grande.bin", stalled);

    ASSERT_TRUE(run().has_value());
    auto reports = baixando();
    ASSERT_GE(reports.size(), 10u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(reports[i].feito, static_cast<std::int64_t>(100 * (i + 1)));
    // Within the large file: the first chunk, the chunk after the stall, and none closer than 100 ms.
    std::vector<Aviso> const big_reports(reports.begin() + 8, reports.end());
    EXPECT_LE(big_reports.front().feito, 800 + 65536);
    bool after_stall = false;
    for (std::size_t i = 1; i < big_reports.size(); ++i) {
        EXPECT_GT(big_reports[i].at - big_reports[i - 1].at, 99ms) << i;
        if (big_reports[i].feito > 800 + 300000 && big_reports[i - 1].feito <= 800 + 300000)
            after_stall = true;
    }
    EXPECT_TRUE(after_stall);
}

// Resuming what an earlier run left.

// The validator file of a temporary, as the updater writes it.
std::string validator_file(std::string const& sha256, std::string const& etag)
{
    return "sha256 " + sha256 + "\netag \"" + etag + "\"\n";
}

TEST_F(UpdateServer, ResumeAsksForTheRestOnlyWhenTheBytesAreKnown)
{
    std::string const content = payload(300000, 3);
    std::string const old_content = payload(300000, 4);
    release().add("a.pak", content);
    std::string const sha = release().file("a.pak").sha256;
    std::size_t const cut = 120000;

    Reply wrong_range = Reply::text(content.substr(cut), 206);
    wrong_range.headers.emplace_back("Content-Range", cm::format("bytes %d-%d/%d", cut + 1, content.size() - 1, content.size()));
    Reply no_ranges = Reply::file(content, "v1");
    no_ranges.ranges = false;
    std::string spoiled = content.substr(0, cut);
    spoiled[5000] ^= 1;

    struct Case {
        char const* label;
        std::string partial;
        std::string validator; // empty: no validator file
        Reply reply;
        std::vector<std::string> ranges; // the Range header of each request for the file ("" for none)
    };
    Case const cases[] = {
        { "the server sends the rest", content.substr(0, cut), validator_file(sha, "v1"), Reply::file(content, "v1"),
            { cm::format("bytes=%d-", cut) } },
        { "the server ignores ranges", content.substr(0, cut), validator_file(sha, "v1"), no_ranges, { cm::format("bytes=%d-", cut) } },
        { "the file changed on the server", old_content.substr(0, cut), validator_file(sha, "v0"), Reply::file(content, "v1"),
            { cm::format("bytes=%d-", cut) } },
        { "a partial longer than the file", content + "mais", validator_file(sha, "v1"), Reply::file(content, "v1"), { "" } },
        { "no validator beside it", content.substr(0, cut), "", Reply::file(content, "v1"), { "" } },
        { "the partial of another release", content.substr(0, cut), validator_file(std::string(64, '0'), "v1"), Reply::file(content, "v1"), { "" } },
        { "a range that does not continue the file", content.substr(0, cut), validator_file(sha, "v1"), wrong_range,
            { cm::format("bytes=%d-", cut), "" } },
        { "bytes on disk spoiled: once more from byte 0", spoiled, validator_file(sha, "v1"), Reply::file(content, "v1"),
            { cm::format("bytes=%d-", cut), "" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(m_pasta);
        std::filesystem::create_directory(m_pasta);
        publish();
        std::size_t const before = m_server->requests_for(k_prefix + "a.pak").size();
        write_file(local("a.pak.baixando"), c.partial);
        if (!c.validator.empty())
            write_file(local("a.pak.baixando.validador"), c.validator);
        // A wrong range is answered once; the request that follows it gets the file.
        if (c.ranges.size() > 1 && c.reply.status == 206) {
            auto served = std::make_shared<std::atomic<int>>(0);
            m_server->route(k_prefix + "a.pak", [&, served](cm::test::Request const&) { return (*served)++ == 0 ? c.reply : Reply::file(content, "v1"); });
        } else {
            m_server->route(k_prefix + "a.pak", c.reply);
        }

        auto r = run();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(read_file(local("a.pak")), content);
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(exists(local("a.pak.baixando.validador")));
        auto const requests = m_server->requests_for(k_prefix + "a.pak");
        ASSERT_EQ(requests.size() - before, c.ranges.size());
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            auto const& req = requests[before + i];
            EXPECT_EQ(req.header("Range").value_or(""), c.ranges[i]) << i;
            // A range is only asked for together with the validator of the bytes it continues.
            EXPECT_EQ(req.header("If-Range").has_value(), !c.ranges[i].empty());
        }
        // The progress of a resumed file starts at the bytes already there and ends at its size.
        EXPECT_EQ(m_avisos.back().feito, static_cast<std::int64_t>(content.size()));
        m_avisos.clear();
    }
}

// Only the names a run gives a listed file's temporaries are looked at: those of a file already in place
// go, a pending file's partial is resumed, and everything else in the folder stays, whatever its name.
TEST_F(UpdateServer, OnlyTemporariesOfListedFilesAreCleanedUp)
{
    std::string const content = payload(40000, 13);
    release().add("dados/a.pak", content).add("b.bin", "em dia");
    publish();
    write_file(local("b.bin"), "em dia");
    write_file(local("dados/a.pak.baixando"), content.substr(0, 10000));
    write_file(local("dados/a.pak.baixando.validador"), validator_file(release().file("dados/a.pak").sha256, release().file("dados/a.pak").sha256.substr(0, 16)));
    std::vector<std::string> const of_a_file_in_place { "b.bin.baixando", "b.bin.baixando.validador", "b.bin.baixando.validador.novo", "b.bin.baixando.origem" };
    for (auto const& name : of_a_file_in_place)
        write_file(local(name), "sobra");
    // Not the release's: left by an older release whose file is gone, or the player's own.
    std::vector<std::string> const unlisted { "dados/velho.pak.baixando", "dados/velho.pak.baixando.validador", "outro.bin.baixando.validador",
        "dados/velho.pak.baixando.validador.novo", "dados/velho.pak.baixando.origem", "meu.baixando", "fotos/ferias.jpg.baixando", "meu.txt" };
    for (auto const& name : unlisted)
        write_file(local(name), "do jogador");

    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("dados/a.pak")), content);
    EXPECT_EQ(m_server->requests_for(k_prefix + "dados/a.pak").back().header("Range").value_or(""), "bytes=10000-")
        << "a listed file's partial is resumed, not removed";
    for (auto const& name : of_a_file_in_place) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(exists(local(name)));
    }
    for (auto const& name : unlisted) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(local(name)), "do jogador");
    }
}

TEST_F(UpdateServer, AWholeVerifiedTemporaryIsNotFetchedAgain)
{
    std::string const content = payload(50000, 9);
    release().add("a.pak", content);
    publish();
    write_file(local("a.pak.baixando"), content);
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(m_server->requests_for(k_prefix + "a.pak").empty());
    EXPECT_EQ(read_file(local("a.pak")), content);
    EXPECT_EQ(read_file(local("versao.txt")), "1.0\n");
}

// Stalls and retries.

TEST_F(UpdateServer, StallFailsWithItsOwnErrorAndKeepsTheBytes)
{
    std::string const content = payload(400000, 5);
    release().add("data/a.pak", content);
    publish();
    Reply stalled = Reply::file(content, "v1");
    stalled.stall_after = 100000;
    stalled.stall = 20s;
    m_server->route(k_prefix + "data/a.pak", stalled);
    m_updater.limits.stall_window = 300ms;
    m_updater.limits.max_retries = 0;

    auto const start = cm::Clock::now();
    auto r = run();
    auto const took = cm::Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "data/a.pak: sem dados do servidor há 300 ms");
    EXPECT_TRUE(cm::is(r.error(), cm::net::err_stalled()));
    EXPECT_FALSE(cm::is(r.error(), cm::platform::fs::err_disk_full()));
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2500ms) << "the stall is reported soon after its window";
    EXPECT_EQ(std::filesystem::file_size(local("data/a.pak.baixando")), 100000u);

    // The release's documents have the same limit (and, like every failure of theirs, it ends the run).
    Reply stalled_manifest = Reply::text(release().manifest_json());
    stalled_manifest.stall_after = 10;
    stalled_manifest.stall = 20s;
    m_server->route(k_prefix + "manifest.json", stalled_manifest);
    auto const manifest_start = cm::Clock::now();
    auto stalled_run = run();
    ASSERT_FALSE(stalled_run.has_value());
    EXPECT_TRUE(cm::is(stalled_run.error(), cm::net::err_stalled())) << stalled_run.error().text();
    EXPECT_LT(cm::Clock::now() - manifest_start, 2500ms);
    publish();

    // A trickle above the limit is no stall: pauses shorter than the window pass.
    Reply trickle = Reply::file(content, "v1");
    trickle.stall_after = 200000;
    trickle.stall = 150ms;
    m_server->route(k_prefix + "data/a.pak", trickle);
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("data/a.pak")), content);
}

TEST_F(UpdateServer, PassingFailuresAreRetriedFromWhereTheyStopped)
{
    std::string const content = payload(400000, 6);
    release().add("a.pak", content);
    std::size_t const cut = 150000;

    Reply reset = Reply::file(content, "v1");
    reset.send_only = cut;
    reset.reset = true;
    Reply closed = Reply::file(content, "v1");
    closed.send_only = cut;
    Reply stalled = Reply::file(content, "v1");
    stalled.stall_after = cut;
    stalled.stall = 20s;
    Reply busy = Reply::text("ocupado", 429);
    busy.headers.emplace_back("Retry-After", "120");

    struct Case {
        char const* label;
        Reply first;
        bool resumes;                       // the second request continues the first one's bytes
        std::chrono::milliseconds min_wait; // at least this long between the two requests
    };
    Case const cases[] = {
        { "connection reset mid-body", reset, true, 10ms },
        { "connection closed mid-body", closed, true, 10ms },
        { "stall", stalled, true, 10ms },
        { "500", Reply::text("", 500), false, 10ms },
        { "503", Reply::text("", 503), false, 10ms },
        { "408", Reply::text("", 408), false, 10ms },
        { "429 with Retry-After, honoured up to the cap", busy, false, 300ms },
    };
    m_updater.limits.stall_window = 300ms;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(m_pasta);
        std::filesystem::create_directory(m_pasta);
        publish();
        auto served = std::make_shared<std::atomic<int>>(0);
        m_server->route(k_prefix + "a.pak", [&, served](cm::test::Request const&) { return (*served)++ == 0 ? c.first : Reply::file(content, "v1"); });
        std::vector<std::string> lines;
        std::mutex lines_mutex;
        cm::set_log_sink([&](std::string_view line) {
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(line);
        });
        std::size_t const before = m_server->requests_for(k_prefix + "a.pak").size();

        auto const start = cm::Clock::now();
        auto r = run();
        auto const took = cm::Clock::now() - start;
        cm::set_log_sink({});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(read_file(local("a.pak")), content);
        auto const requests = m_server->requests_for(k_prefix + "a.pak");
        ASSERT_EQ(requests.size() - before, 2u);
        std::string const range = requests.back().header("Range").value_or("");
        if (c.resumes) {
            // A reset may drop bytes that were sent but not yet read: the range starts where the
            // client's bytes end, at most where the server's ended.
            ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
            auto const from = std::stoll(range.substr(6));
            EXPECT_GT(from, 0);
            EXPECT_LE(from, static_cast<long long>(cut));
        } else {
            EXPECT_EQ(range, "");
        }
        ASSERT_EQ(lines.size(), 1u) << "one log line per retry";
        EXPECT_NE(lines[0].find("a.pak: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("nova tentativa (1 de 5)"), std::string::npos) << lines[0];
        // The page keeps the download phase: no report but "baixando" between the first and the last.
        for (std::size_t i = 1; i + 1 < m_avisos.size(); ++i)
            EXPECT_EQ(m_avisos[i].fase, "baixando");
        m_avisos.clear();
        EXPECT_GE(took, c.min_wait);
        EXPECT_LT(took, c.min_wait + 1500ms);
    }
}

TEST_F(UpdateServer, RetriesStopAtTheLimitAndNeverRepeatARefusal)
{
    release().add("a.pak", payload(1000));
    struct Case {
        char const* label;
        Reply reply;
        std::size_t requests;
        char const* error;
    };
    Case const cases[] = {
        { "always 503: five retries", Reply::text("", 503), 6, "servidor respondeu 503 para a.pak" },
        { "404 is not retried", Reply::text("", 404), 1, "servidor respondeu 404 para a.pak" },
        { "403 is not retried", Reply::text("", 403), 1, "servidor respondeu 403 para a.pak" },
        { "a fresh body of the wrong size is not retried", Reply::file(payload(999), "x"), 1, "a.pak chegou corrompido, tente de novo" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        publish();
        m_server->route(k_prefix + "a.pak", c.reply);
        std::size_t const before = m_server->requests_for(k_prefix + "a.pak").size();
        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(m_server->requests_for(k_prefix + "a.pak").size() - before, c.requests);
    }
}

TEST_F(UpdateServer, BackOffEndsWithTheRunsDeadline)
{
    release().add("a.pak", payload(1000));
    publish();
    m_server->route(k_prefix + "a.pak", Reply::text("", 503));
    m_updater.limits.backoff_first = 5s;
    m_updater.limits.backoff_max = 5s;
    auto const start = cm::Clock::now();
    auto r = run(cm::Context().with_timeout(1s));
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(cm::Clock::now() - start, 1500ms) << "no back-off that the deadline cuts short is begun";
    EXPECT_EQ(m_server->requests_for(k_prefix + "a.pak").size(), 1u);
}

// Every request of a run asks wait_before whether to try again; it alone reads the retry limit.
TEST(RetryRules, OneDecisionOnAnotherAttempt)
{
    cm::update::Limits limits;
    limits.max_retries = 2;
    cm::Error const lost = cm::Error::wrapping("reset", cm::net::err_connection());
    cm::Error const busy = cm::Error::wrapping("503", cm::transfer::err_passing_status());
    cm::Error const paused = cm::Error::wrapping("Get a.pak: reading the body", cm::net::err_paused());
    cm::Error const corrupted = cm::Error::wrapping("a.pak chegou corrompido, tente de novo", cm::update::err_corrupted());
    cm::Error const not_found = cm::Error::wrapping("servidor respondeu 404 para a.pak", cm::transfer::err_unexpected_status());
    cm::Context ended;
    ended.cancel();
    cm::transfer::Attempt const plain;
    cm::transfer::Attempt const elsewhere { std::nullopt, "https://m1/" };
    cm::transfer::Attempt const asks_an_hour { std::chrono::hours(1), std::nullopt };
    struct Case {
        char const* label;
        cm::Error err;
        int retry;
        cm::Context ctx;
        cm::transfer::Attempt attempt;
        std::optional<std::chrono::milliseconds> wait;
        cm::transfer::Retries rule = cm::transfer::Retries::Passing;
    } const cases[] = {
        { "a lost connection, first retry", lost, 1, cm::Context(), plain, 1s },
        { "a passing status, last retry", busy, 2, cm::Context(), plain, 2s },
        { "past the limit", busy, 3, cm::Context(), plain, std::nullopt },
        { "a failure no retry mends", not_found, 1, cm::Context(), plain, std::nullopt },
        { "a run that has ended", lost, 1, ended, plain, std::nullopt },
        { "the deadline comes first", lost, 1, cm::Context().with_timeout(100ms), plain, std::nullopt },
        { "a Retry-After, up to its cap", busy, 1, cm::Context(), asks_an_hour, 60s },
        // A pause is no failure: at once, past the limit and however close the deadline.
        { "a pause, past the limit", paused, 3, cm::Context(), plain, 0ms },
        { "a pause before the deadline", paused, 1, cm::Context().with_timeout(100ms), plain, 0ms },
        { "a pause in a run that has ended", paused, 1, ended, plain, std::nullopt },
        // Any failure of a source while another one is healthy goes there at once, within the limit.
        { "corrupted bytes, another source", corrupted, 1, cm::Context(), elsewhere, 0ms },
        { "a 404, another source", not_found, 2, cm::Context().with_timeout(100ms), elsewhere, 0ms },
        { "another source, past the limit", corrupted, 3, cm::Context(), elsewhere, std::nullopt },
        { "another source in a run that has ended", lost, 1, ended, elsewhere, std::nullopt },
        { "corrupted bytes, no other source", corrupted, 1, cm::Context(), plain, std::nullopt },
        // A document: only a pause asks again.
        { "a document, a passing status", busy, 1, cm::Context(), plain, std::nullopt, cm::transfer::Retries::PauseOnly },
        { "a document, another source", lost, 1, cm::Context(), elsewhere, std::nullopt, cm::transfer::Retries::PauseOnly },
        { "a document, a pause", paused, 1, cm::Context(), plain, 0ms, cm::transfer::Retries::PauseOnly },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const wait = cm::transfer::wait_before(c.ctx, limits, "a.pak", c.err, c.retry, c.attempt, c.rule);
        ASSERT_EQ(wait.has_value(), c.wait.has_value());
        // The back-off adds up to a quarter at random.
        if (wait) {
            EXPECT_GE(*wait, *c.wait);
            EXPECT_LE(*wait, *c.wait * 5 / 4);
        }
    }
}

TEST(RetryRules, BackOffStatusesAndHeaders)
{
    cm::update::Limits limits;
    struct Delay {
        int retry;
        double jitter;
        std::chrono::milliseconds expected;
    };
    for (auto const& d : { Delay { 1, 0, 1s }, Delay { 2, 0, 2s }, Delay { 3, 0, 4s }, Delay { 4, 0, 8s }, Delay { 5, 0, 16s },
             Delay { 9, 0, 16s }, Delay { 1, 1, 1250ms }, Delay { 5, 1, 20s }, Delay { 3, 0.5, 4500ms } }) {
        SCOPED_TRACE(cm::format("retry %d, jitter %d%%", d.retry, static_cast<int>(d.jitter * 100)));
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(cm::transfer::backoff(limits, d.retry, d.jitter)), d.expected);
    }

    for (int status : { 408, 429, 500, 502, 503, 504, 599 })
        EXPECT_TRUE(cm::transfer::is_passing_status(status)) << status;
    for (int status : { 200, 206, 301, 400, 401, 403, 404, 410, 416, 600 })
        EXPECT_FALSE(cm::transfer::is_passing_status(status)) << status;

    // 90 seconds before Thu, 17 Dec 2026 06:00:00 GMT.
    auto const now = std::chrono::system_clock::from_time_t(1797487200 - 90);
    struct After {
        char const* value;
        std::optional<std::chrono::seconds> wait;
    };
    for (auto const& a : { After { "120", 120s }, After { " 0 ", 0s }, After { "Thu, 17 Dec 2026 06:00:00 GMT", 90s },
             After { "Thursday, 17-Dec-26 06:00:00 GMT", 90s }, After { "Thu, 17 Dec 2026 05:00:00 GMT", 0s }, After { "", std::nullopt },
             After { "-5", std::nullopt }, After { "1.5", std::nullopt }, After { "soon", std::nullopt } }) {
        SCOPED_TRACE(a.value);
        EXPECT_EQ(cm::transfer::parse_retry_after(a.value, now), a.wait);
    }

    struct Range {
        char const* value;
        bool valid;
        std::int64_t first, last, length;
    };
    for (auto const& r : { Range { "bytes 100-199/200", true, 100, 199, 200 }, Range { "bytes 0-0/1", true, 0, 0, 1 },
             Range { "bytes */200", false, 0, 0, 0 }, Range { "bytes 100-199/*", false, 0, 0, 0 }, Range { "bytes 200-100/300", false, 0, 0, 0 },
             Range { "bytes 100-200/200", false, 0, 0, 0 }, Range { "items 0-1/2", false, 0, 0, 0 }, Range { "bytes 1-2/3 ", false, 0, 0, 0 } }) {
        SCOPED_TRACE(r.value);
        auto parsed = cm::transfer::parse_content_range(r.value);
        ASSERT_EQ(parsed.has_value(), r.valid);
        if (r.valid) {
            EXPECT_EQ(parsed->first, r.first);
            EXPECT_EQ(parsed->last, r.last);
            EXPECT_EQ(parsed->length, r.length);
        }
    }
}

// One run per folder.

TEST_F(UpdateServer, OneRunPerFolderTheOthersReportTheLock)
{
    std::string const content = payload(200000, 11);
    release().add("a.pak", content).add("b.pak", payload(1000, 12));
    publish();
    // The first run's manifest comes slowly, so it holds the folder while the others start.
    Reply slow = Reply::text(release().manifest_json());
    slow.header_delay = 1500ms;
    m_server->route(k_prefix + "manifest.json", slow);
    m_updater.limits.lock_wait = 300ms;

    for (int others : { 1, 2 }) {
        SCOPED_TRACE(cm::format("%d at once", others + 1));
        std::filesystem::remove_all(m_pasta);
        std::filesystem::create_directory(m_pasta);
        std::size_t const before = m_server->requests_for(k_prefix + "manifest.json").size();
        cm::Expected<cm::update::Manifesto> first = cm::fail("not run");
        std::thread holder([&] { first = m_updater.Atualiza({}, {}); });
        while (m_server->requests_for(k_prefix + "manifest.json").size() == before)
            std::this_thread::sleep_for(5ms);

        std::vector<cm::Expected<cm::update::Manifesto>> results(static_cast<std::size_t>(others), cm::fail("not run"));
        std::vector<std::thread> threads;
        auto const start = cm::Clock::now();
        for (auto& result : results)
            threads.emplace_back([&] { result = m_updater.Atualiza({}, {}); });
        for (auto& t : threads)
            t.join();
        auto const waited = cm::Clock::now() - start;
        holder.join();

        ASSERT_TRUE(first.has_value()) << first.error().text();
        for (auto const& result : results) {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(cm::is(result.error(), cm::update::err_update_running())) << result.error().text();
            EXPECT_EQ(result.error().text(), "outra atualizacao em andamento em " + m_pasta);
        }
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 1400ms) << "the others give up after the lock wait, not after the first run";
        EXPECT_EQ(m_server->requests_for(k_prefix + "manifest.json").size() - before, 1u) << "the others asked the server nothing";
        EXPECT_EQ(read_file(local("a.pak")), content);
        EXPECT_TRUE(leftovers().empty());
    }
    // The lock ends with the run that held it.
    publish();
    EXPECT_TRUE(m_updater.Atualiza({}, {}).has_value());
}

// The commit phase.

TEST_F(UpdateServer, CrashBetweenTwoRenamesIsFinishedByTheNextRunFirst)
{
    std::vector<std::string> names;
    for (int i = 1; i <= 5; ++i) {
        names.push_back(cm::format("f/%d.bin", i));
        release().add(names.back(), payload(3000, static_cast<unsigned>(20 + i)));
        write_file(local(names.back()), cm::format("antigo %d", i));
        // Verified temporaries, as a run leaves them before its commit phase.
        write_file(local(names.back() + ".baixando"), payload(3000, static_cast<unsigned>(20 + i)));
    }
    write_file(local("versao.txt"), "0.9\n");
    auto manifest = cm::update::decode_manifest(release().manifest_json()).value();

    // The commit phase in a child process that dies, with no clean-up of any kind, right after its
    // second rename.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Atualizador crashing = m_updater;
        int renamed = 0;
        crashing.after_commit_rename = [&](std::string const&) {
            if (++renamed == 2)
                _exit(42);
        };
        (void)cm::update::commit(crashing, manifest, manifest.Arquivos);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);

    // Two releases side by side, and the journal that says how to finish.
    EXPECT_EQ(read_file(local("f/1.bin")), payload(3000, 21));
    EXPECT_EQ(read_file(local("f/2.bin")), payload(3000, 22));
    EXPECT_EQ(read_file(local("f/3.bin")), "antigo 3");
    EXPECT_TRUE(exists(local("atualizacao.diario")));
    EXPECT_EQ(read_file(local("versao.txt")), "0.9\n");

    // The next run cannot reach the server, and still finishes the commit before anything else.
    m_server->route(k_prefix + "manifest.json", Reply::text("", 503));
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "servidor respondeu 503 para manifest.json");
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(read_file(local(names[static_cast<std::size_t>(i - 1)])), payload(3000, static_cast<unsigned>(20 + i))) << i;
    EXPECT_EQ(read_file(local("versao.txt")), "1.0\n");
    EXPECT_FALSE(exists(local("atualizacao.diario")));
    EXPECT_TRUE(leftovers().empty());

    // And the run after it finds nothing to do.
    publish();
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(file_requests().empty());
}

// A rename refused inside the commit phase: after the first one the folder holds two releases, and the
// run says so (with what stopped it) instead of passing for a failure that left the old release whole.
TEST_F(UpdateServer, ACommitPhaseCutShortIsAnIncompleteInstall)
{
    namespace pfs = cm::platform::fs;
    std::vector<std::string> const names { "f/1.bin", "f/2.bin", "f/3.bin" };
    for (std::size_t i = 0; i < names.size(); ++i)
        release().add(names[i], payload(1500, static_cast<unsigned>(40 + i)));
    publish();
    auto const old_release = [&] {
        std::filesystem::remove_all(m_pasta);
        for (std::size_t i = 0; i < names.size(); ++i)
            write_file(local(names[i]), cm::format("antigo %d", static_cast<std::int64_t>(i)));
        write_file(local("versao.txt"), "0.9\n");
    };
    auto const is_new = [&](std::size_t i) { return read_file(local(names[i])) == payload(1500, static_cast<unsigned>(40 + i)); };

    struct Case {
        char const* label;
        char const* refused;   // the manifest path whose rename is refused
        cm::Error system;      // what the system said
        cm::Error const* kind; // what the run's error must still wrap; nullptr: no kind it knows
        bool incomplete;       // the phase had already renamed something
    };
    cm::Error const busy = cm::Error::wrapping("rename: Text file busy", pfs::err_in_use());
    cm::Error const denied = cm::Error::wrapping("rename: Permission denied", pfs::err_no_permission());
    cm::Error const full = cm::Error::wrapping("rename: No space left on device", pfs::err_disk_full());
    cm::Error const odd("rename: Input/output error");
    Case const cases[] = {
        { "second rename, the file held open", "f/2.bin", busy, &pfs::err_in_use(), true },
        { "second rename, no permission", "f/2.bin", denied, &pfs::err_no_permission(), true },
        { "last rename, a full disk", "f/3.bin", full, &pfs::err_disk_full(), true },
        { "second rename, an error of no known kind", "f/2.bin", odd, nullptr, true },
        { "first rename: nothing changed yet", "f/1.bin", busy, &pfs::err_in_use(), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        old_release();
        m_updater.before_commit_rename = [&](std::string const& caminho) -> cm::Status {
            if (caminho == c.refused)
                return cm::fail(c.system);
            return {};
        };
        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(cm::update::is_incomplete_install(r.error()), c.incomplete) << r.error().text();
        auto const says_what_stopped_it = [&](cm::Error const& err) {
            if (c.kind)
                return cm::is(err, *c.kind);
            return !cm::is(err, pfs::err_in_use()) && !cm::is(err, pfs::err_no_permission()) && !cm::is(err, pfs::err_disk_full());
        };
        EXPECT_TRUE(says_what_stopped_it(r.error())) << r.error().text();
        std::string const rename_text = cm::format("não deu para trocar %s", c.refused);
        EXPECT_EQ(r.error().text().rfind(c.incomplete ? "instalação incompleta: " + rename_text : rename_text, 0), 0u) << r.error().text();
        EXPECT_EQ(exists(local("atualizacao.diario")), c.incomplete);
        EXPECT_EQ(read_file(local("versao.txt")), "0.9\n");
        std::size_t const refused_at = static_cast<std::size_t>(std::find(names.begin(), names.end(), c.refused) - names.begin());
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(is_new(i), i < refused_at) << names[i];
        if (!c.incomplete)
            continue;

        // A run on which the same file is still refused cannot finish the journal: incomplete again,
        // before it asks the server anything.
        std::size_t const asked = m_server->requests_for(k_prefix + "manifest.json").size();
        r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(cm::update::is_incomplete_install(r.error())) << r.error().text();
        EXPECT_TRUE(says_what_stopped_it(r.error())) << r.error().text();
        EXPECT_EQ(m_server->requests_for(k_prefix + "manifest.json").size(), asked);
        EXPECT_TRUE(exists(local("atualizacao.diario")));

        // Once the rename goes through, the next run finishes the phase first and the release is whole.
        m_updater.before_commit_rename = {};
        r = run();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(is_new(i)) << names[i];
        EXPECT_EQ(read_file(local("versao.txt")), "1.0\n");
        EXPECT_FALSE(exists(local("atualizacao.diario")));
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(UpdateServer, AJournalNeverPutsAnUnverifiedFileInPlace)
{
    release().add("a.bin", payload(2000, 31)).add("b.bin", payload(2000, 32));
    write_file(local("a.bin"), "antigo a");
    // The old b.bin has the release's size: only its digest tells it from the release's.
    std::string const old_b = payload(2000, 98);
    write_file(local("b.bin"), old_b);
    write_file(local("a.bin.baixando"), payload(2000, 31));
    write_file(local("b.bin.baixando"), payload(2000, 99)); // damaged after the journal was written
    write_file(local("atualizacao.diario"), release().manifest_json());
    ASSERT_TRUE(m_updater.finish_staged_apply().has_value());
    EXPECT_EQ(read_file(local("a.bin")), payload(2000, 31));
    EXPECT_EQ(read_file(local("b.bin")), old_b);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(exists(local("atualizacao.diario")));
    // The file it checked and placed is in the record, the one it refused is not.
    auto const record = cm::update::load_state(m_pasta);
    ASSERT_TRUE(record.files.contains("a.bin"));
    EXPECT_EQ(record.files.at("a.bin").sha256, release().file("a.bin").sha256);
    EXPECT_FALSE(record.files.contains("b.bin"));
    // The next comparison finds b.bin pending.
    publish();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(file_requests(), (std::vector<std::string> { k_prefix + "b.bin" }));
    EXPECT_EQ(read_file(local("b.bin")), payload(2000, 32));
}

// Disk space.

TEST_F(UpdateServer, NotEnoughFreeSpaceFailsBeforeAnyDownload)
{
    release().add("a.pak", payload(100000));
    publish();
    m_updater.limits.free_space_margin = std::int64_t { 1 } << 60;
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(cm::is(r.error(), cm::platform::fs::err_disk_full()));
    EXPECT_TRUE(r.error().text().starts_with("espaço insuficiente em " + m_pasta + ": a atualização precisa de ")) << r.error().text();
    EXPECT_NE(r.error().text().find(" MB livres"), std::string::npos) << r.error().text();
    EXPECT_TRUE(file_requests().empty());
}

// A game folder on a volume of its own, 8 MiB of tmpfs, so that a test can fill it.
class UpdateOnSmallDisk : public UpdateServer {
protected:
    void SetUp() override
    {
        UpdateServer::SetUp();
        if (HasFatalFailure())
            return;
        if (::mount("tmpfs", m_pasta.c_str(), "tmpfs", 0, "size=8m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs on the game folder (" << std::strerror(errno) << "); this test needs root or CAP_SYS_ADMIN";
        m_mounted = true;
        m_updater.limits.free_space_margin = 1 << 20;
    }
    void TearDown() override
    {
        if (m_mounted)
            ::umount2(m_pasta.c_str(), MNT_DETACH);
        UpdateServer::TearDown();
    }
    bool m_mounted = false;
};

TEST_F(UpdateOnSmallDisk, AReleaseThatCannotFitFailsBeforeAnyDownload)
{
    release().add("a.pak", payload(3 << 20, 1)).add("b.pak", payload(4 << 20, 2));
    publish();
    m_updater.limits.free_space_margin = 2 << 20;
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(cm::is(r.error(), cm::platform::fs::err_disk_full()));
    // 7 MiB and the 2 MiB margin, against 8 MiB free: needs rounded up, room rounded down.
    EXPECT_EQ(r.error().text(), "espaço insuficiente em " + m_pasta + ": a atualização precisa de 10 MB e há 8 MB livres");
    EXPECT_TRUE(file_requests().empty());
    EXPECT_TRUE(leftovers().empty());

    // What a resumable temporary holds is not needed again (3 MiB of b.pak), but it takes room too.
    write_file(local("b.pak.baixando"), payload(4 << 20, 2).substr(0, 3 << 20));
    write_file(local("b.pak.baixando.validador"), validator_file(release().file("b.pak").sha256, "x"));
    auto again = run();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "espaço insuficiente em " + m_pasta + ": a atualização precisa de 7 MB e há 5 MB livres");
    EXPECT_TRUE(file_requests().empty());

    // A temporary that byte ranges filled in places holds only what they wrote: 2 of b.pak's 4 MiB,
    // with a hole between, so 2 MiB more are needed and 6 MiB are free.
    std::filesystem::remove(local("b.pak.baixando"));
    {
        std::string const content = payload(4 << 20, 2);
        std::ofstream holed(local("b.pak.baixando"), std::ios::binary);
        holed.write(content.data(), 1 << 20);
        holed.seekp(3 << 20);
        holed.write(content.data() + (3 << 20), 1 << 20);
    }
    ASSERT_EQ(std::filesystem::file_size(local("b.pak.baixando")), 4u << 20);
    auto holed = run();
    ASSERT_FALSE(holed.has_value());
    EXPECT_EQ(holed.error().text(), "espaço insuficiente em " + m_pasta + ": a atualização precisa de 8 MB e há 6 MB livres");
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(UpdateOnSmallDisk, ADiskThatFillsDuringTheDownloadSaysSo)
{
    std::string const big = payload(5 << 20, 3);
    release().add("a.exe", "exe novo").add("b.pak", big);
    write_file(local("a.exe"), "exe antigo");
    publish();
    // Something else fills the volume while b.pak arrives.
    std::string const filler = local("outro programa.bin");
    Reply slow = Reply::file(big, "v1");
    slow.stall_after = 1 << 20;
    slow.stall = 300ms;
    m_server->route(k_prefix + "b.pak", [&](cm::test::Request const& req) {
        if (!req.header("Range"))
            write_file(filler, std::string(6 << 20, 'f'));
        return slow;
    });

    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(cm::is(r.error(), cm::platform::fs::err_disk_full())) << r.error().text();
    EXPECT_EQ(r.error().text(), "write " + local("b.pak.baixando") + ": No space left on device");
    EXPECT_EQ(read_file(local("a.exe")), "exe antigo") << "no finished file is touched";
    EXPECT_EQ(read_file(local("a.exe.baixando")), "exe novo");
    // The bytes that made it stay, with their validator, for the next run to resume.
    auto const kept = std::filesystem::file_size(local("b.pak.baixando"));
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(exists(local("b.pak.baixando.validador")));
    EXPECT_EQ(m_server->requests_for(k_prefix + "b.pak").size(), 1u) << "a full disk is not retried";

    std::filesystem::remove(filler);
    auto again = run();
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(read_file(local("b.pak")), big);
    EXPECT_EQ(read_file(local("a.exe")), "exe novo");
    auto const requests = m_server->requests_for(k_prefix + "b.pak");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range").value_or(""), cm::format("bytes=%d-", kept));
}

TEST(ReportThrottle, FirstAlwaysThenStrictlyMoreThan100ms)
{
    cm::update::ReportThrottle throttle;
    auto const t0 = cm::Clock::time_point {} + 1h;
    struct Step {
        std::chrono::microseconds at;
        bool due;
    };
    Step const steps[] = {
        { 0us, true }, // the first chunk
        { 1us, false },
        { 100000us, false }, // exactly 100 ms is not more than 100 ms
        { 100001us, true },
        { 150000us, false },
        { 200001us, false },
        { 200002us, true },
        { 900000us, true }, // after a stall
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(throttle.due(t0 + s.at), s.due);
    }
}

TEST(ReportThrottle, AReportMadeAnywayRestartsTheInterval)
{
    // A parallel run reports a file's first chunk at once and sleeps until the next report is due.
    cm::update::ReportThrottle throttle;
    auto const t0 = cm::Clock::time_point {} + 1h;
    EXPECT_TRUE(throttle.due(t0));
    throttle.reported(t0 + 50ms);
    auto const next = throttle.next_due();
    EXPECT_EQ(next, t0 + 150ms + cm::Clock::duration(1));
    EXPECT_FALSE(throttle.due(next - cm::Clock::duration(1)));
    EXPECT_TRUE(throttle.due(next));
}

TEST(HashDoArquivo, DigestOfContentOrOpenError)
{
    char tmpl[] = "/tmp/cm-hash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string const dir = tmpl;
    struct Case {
        char const* label;
        std::string content;
        std::string digest;
    };
    std::string const large = payload(3 * 1048576 + 17);
    Case const cases[] = {
        { "empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "more than one read", large, cm::crypto::hex_encode(cm::crypto::sha256(large).value()) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(dir + "/f", std::ios::binary | std::ios::trunc) << c.content;
        auto r = cm::update::hashDoArquivo(dir + "/f");
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(*r, c.digest);
    }
    auto missing = cm::update::hashDoArquivo(dir + "/nada");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "open " + dir + "/nada: No such file or directory");
    auto directory = cm::update::hashDoArquivo(dir);
    EXPECT_FALSE(directory.has_value());
    std::filesystem::remove_all(dir);
}

}

namespace {

// Every file under the game folder with its content; directories as "<dir>". The lock file, which
// every run creates and leaves, is not part of what a run changes.
std::map<std::string, std::string> snapshot(std::string const& root)
{
    std::map<std::string, std::string> out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string const name = std::filesystem::relative(e.path(), root).generic_string();
        if (name == cm::update::k_arquivo_trava)
            continue;
        if (e.is_directory()) {
            out[name] = "<dir>";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

}

// The folder remembers the highest sequence it installed and never goes below it; an expired manifest
// is refused as one that failed verification. A refused release changes nothing in the folder.
TEST_F(UpdateServer, SequenceAndExpiryDecideWhetherTheReleaseIsTaken)
{
    enum class Outcome { Installed,
        Older,
        Expired,
        Unreadable };
    struct Case {
        char const* label;
        std::optional<std::string> state;      // content of atualizacao.sequencia before the run
        std::optional<std::int64_t> sequencia; // the manifest's
        std::string expira;                    // the manifest's
        Outcome outcome;
        std::optional<std::string> state_after; // nothing: no such file
    } const cases[] = {
        { "neither has a sequence", std::nullopt, std::nullopt, "", Outcome::Installed, std::nullopt },
        { "first sequence is remembered", std::nullopt, 10, "", Outcome::Installed, "10\n" },
        { "same sequence again", "10\n", 10, "", Outcome::Installed, "10\n" },
        { "newer sequence", "10\n", 11, "", Outcome::Installed, "11\n" },
        { "future expiry", "10\n", 12, "2999-01-01T00:00:00Z", Outcome::Installed, "12\n" },
        { "older sequence", "10\n", 9, "", Outcome::Older, "10\n" },
        { "no sequence once one was seen", "10\n", std::nullopt, "", Outcome::Older, "10\n" },
        { "older even when validly signed and current", "1797000000\n", 1796999999, "2999-01-01T00:00:00Z", Outcome::Older, "1797000000\n" },
        { "expired", std::nullopt, 10, "2020-01-01T00:00:00Z", Outcome::Expired, std::nullopt },
        { "expired though newer", "10\n", 11, "2020-01-01T00:00:00+01:00", Outcome::Expired, "10\n" },
        { "unreadable record", "dez\n", 11, "", Outcome::Unreadable, "dez\n" },
        { "record without its line end", "10", 11, "", Outcome::Unreadable, "10" },
        { "signed record", "-1\n", 11, "", Outcome::Unreadable, "-1\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(m_pasta);
        std::filesystem::create_directory(m_pasta);
        write_file(local("Cindermark.exe"), "velho");
        write_file(local("versao.txt"), "0.9\n");
        if (c.state)
            write_file(local("atualizacao.sequencia"), *c.state);
        auto const before = snapshot(m_pasta);

        auto built = ReleaseBuilder::create("2.0");
        ASSERT_TRUE(built.has_value());
        built->add("Cindermark.exe", "novo").sequencia(c.sequencia).expira(c.expira);
        built->publish(*m_server, k_prefix);
        m_updater.Chave = built->chave();
        m_avisos.clear();
        std::size_t const requests = file_requests().size();

        auto r = run();
        if (c.outcome == Outcome::Installed) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(read_file(local("Cindermark.exe")), "novo");
            EXPECT_EQ(read_file(local("versao.txt")), "2.0\n");
            EXPECT_EQ(m_avisos.back().fase, "pronto");
        } else {
            ASSERT_FALSE(r.has_value());
            std::string const text = r.error().text();
            switch (c.outcome) {
            case Outcome::Older:
                EXPECT_TRUE(cm::is(r.error(), cm::update::err_older_release())) << text;
                EXPECT_TRUE(text.starts_with("release mais antiga que a instalada: ")) << text;
                break;
            case Outcome::Expired:
                EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido())) << text;
                EXPECT_EQ(text, "manifesto invalido: expirou em " + c.expira);
                break;
            default:
                EXPECT_FALSE(cm::is(r.error(), cm::update::err_older_release())) << text;
                EXPECT_NE(text.find("atualizacao.sequencia"), std::string::npos) << text;
                break;
            }
            EXPECT_EQ(snapshot(m_pasta), before) << "a refused release changes nothing";
            EXPECT_EQ(file_requests().size(), requests) << "nothing is downloaded";
            EXPECT_NE(m_avisos.back().fase, "pronto");
        }
        if (c.state_after)
            EXPECT_EQ(read_file(local("atualizacao.sequencia")), *c.state_after);
        else
            EXPECT_FALSE(exists(local("atualizacao.sequencia")));
        EXPECT_FALSE(exists(local("atualizacao.sequencia.novo")));
    }
}

// Every platform's release is signed with the same key. A document of another segment, served under
// this one's path, is refused before anything of the folder changes, and its sequence never reaches the
// folder's record. A release that names no segment (published before segments) is still taken, until
// the folder has installed one that names its segment.
TEST_F(UpdateServer, OnlyThisSegmentsReleaseIsInstalled)
{
    enum class Outcome { Installed,
        Refused,
        Unreadable };
    struct Case {
        char const* label;
        std::optional<std::string> bound;    // content of atualizacao.segmento before the run
        std::optional<std::string> segmento; // the manifest's
        Outcome outcome;
        std::optional<std::string> bound_after; // nothing: no such file
        char const* error;                      // part of the refusal
    } const cases[] = {
        { "own segment, fresh folder", std::nullopt, "linux-amd64", Outcome::Installed, "linux-amd64\n", "" },
        { "own segment, bound folder", "linux-amd64\n", "linux-amd64", Outcome::Installed, "linux-amd64\n", "" },
        { "another segment, fresh folder", std::nullopt, "windows-amd64", Outcome::Refused, std::nullopt,
            "manifest.json é do segmento \"windows-amd64\", não do \"linux-amd64\"" },
        { "another segment, bound folder", "linux-amd64\n", "windows-amd64", Outcome::Refused, "linux-amd64\n", "é do segmento \"windows-amd64\"" },
        { "no segment, fresh folder", std::nullopt, std::nullopt, Outcome::Installed, std::nullopt, "" },
        { "no segment, bound folder", "linux-amd64\n", std::nullopt, Outcome::Refused, "linux-amd64\n",
            "manifest.json não diz o seu segmento e a pasta já instalou uma release com segmento" },
        { "empty segment", std::nullopt, "", Outcome::Refused, std::nullopt, "tem o segmento inválido \"\"" },
        { "record of another segment still refuses unbound releases", "windows-amd64\n", std::nullopt, Outcome::Refused, "windows-amd64\n",
            "não diz o seu segmento" },
        { "record of another segment gives way to this one's release", "windows-amd64\n", "linux-amd64", Outcome::Installed, "linux-amd64\n", "" },
        { "unreadable record", "linux amd64\n", "linux-amd64", Outcome::Unreadable, "linux amd64\n", "atualizacao.segmento não guarda um nome de segmento" },
        { "record without its line end", "linux-amd64", "linux-amd64", Outcome::Unreadable, "linux-amd64", "não guarda um nome de segmento" },
    };
    m_updater.Segmento = "linux-amd64";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(m_pasta);
        std::filesystem::create_directory(m_pasta);
        write_file(local("Cindermark.exe"), "velho");
        write_file(local("versao.txt"), "0.9\n");
        write_file(local("atualizacao.sequencia"), "10\n");
        if (c.bound)
            write_file(local("atualizacao.segmento"), *c.bound);
        auto const before = snapshot(m_pasta);

        auto built = ReleaseBuilder::create("7.0");
        ASSERT_TRUE(built.has_value());
        built->add("Cindermark.exe", "novo").add("dados/outro.pak", "só do outro segmento").sequencia(70).segmento(c.segmento);
        built->publish(*m_server, k_prefix);
        m_updater.Chave = built->chave();
        m_avisos.clear();
        std::size_t const requests = file_requests().size();

        auto r = run();
        if (c.outcome == Outcome::Installed) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(read_file(local("Cindermark.exe")), "novo");
            EXPECT_EQ(read_file(local("versao.txt")), "7.0\n");
            EXPECT_EQ(read_file(local("atualizacao.sequencia")), "70\n");
            EXPECT_EQ(m_avisos.back().fase, "pronto");
        } else {
            ASSERT_FALSE(r.has_value());
            std::string const text = r.error().text();
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
            EXPECT_EQ(cm::is(r.error(), cm::update::ErrManifestoInvalido()), c.outcome == Outcome::Refused) << text;
            EXPECT_EQ(snapshot(m_pasta), before) << "a refused release changes nothing";
            EXPECT_EQ(read_file(local("atualizacao.sequencia")), "10\n");
            EXPECT_EQ(file_requests().size(), requests) << "nothing is downloaded";
            EXPECT_NE(m_avisos.back().fase, "pronto");
        }
        if (c.bound_after)
            EXPECT_EQ(read_file(local("atualizacao.segmento")), *c.bound_after);
        else
            EXPECT_FALSE(exists(local("atualizacao.segmento")));
        EXPECT_FALSE(exists(local("atualizacao.segmento.novo")));
    }
}

// The folder's record of its release is part of the run: when it cannot be written the run says so,
// and the next run that can write it puts it right although nothing is pending any more.
TEST_F(UpdateServer, RecordThatCannotBeWrittenFailsTheRun)
{
    release().versao("3.0").add("Cindermark.exe", "exe").sequencia(30);
    publish();
    struct Case {
        char const* label;
        char const* blocked; // a directory in the record's place
        char const* error;
        bool incomplete; // the commit phase had put files in place: its journal stays for the next run
    } const cases[] = {
        { "version file", "versao.txt", "instalação incompleta: gravar versao.txt: rename ", true },
        { "sequence record", "atualizacao.sequencia", "ler a sequência instalada: ", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(m_pasta);
        std::filesystem::create_directories(local(c.blocked) + "/sub");
        m_avisos.clear();
        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        EXPECT_EQ(cm::update::is_incomplete_install(r.error()), c.incomplete);
        EXPECT_EQ(exists(local("atualizacao.diario")), c.incomplete);
        EXPECT_NE(m_avisos.back().fase, "pronto");
        EXPECT_FALSE(exists(local(std::string(c.blocked) + ".novo")));

        std::filesystem::remove_all(local(c.blocked));
        m_avisos.clear();
        ASSERT_TRUE(run().has_value());
        EXPECT_EQ(read_file(local("versao.txt")), "3.0\n");
        EXPECT_EQ(read_file(local("atualizacao.sequencia")), "30\n");
        EXPECT_EQ(m_avisos.back().fase, "pronto");
    }
}

// A temporary whose file is already the release's (another run or the player put it in place) is
// never resumed or renamed: a successful run removes it instead of leaving it on the disk for good.
TEST_F(UpdateServer, TemporaryOfAFileAlreadyInPlaceGoes)
{
    std::string const content = payload(30000, 21);
    release().add("dados/a.pak", content).add("b.bin", "novo");
    publish();
    write_file(local("dados/a.pak"), content);
    write_file(local("dados/a.pak.baixando"), content.substr(0, 5000));
    write_file(local("dados/a.pak.baixando.validador"), "qualquer");
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(file_requests(), (std::vector<std::string> { k_prefix + "b.bin" }));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(exists(local("dados/a.pak.baixando.validador")));
    EXPECT_EQ(read_file(local("dados/a.pak")), content);
}

// The verified-state record.

namespace {

std::int64_t mtime_ns(std::string const& path) { return cm::platform::fs::stat(path).value().mtime_ns; }

void set_mtime_ns(std::string const& path, std::int64_t ns)
{
    struct timespec const times[2] = { { 0, UTIME_OMIT }, { static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000) } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

// New bytes written over the file's own (same size, same inode), then its time put back: to size, time
// and identity the file is what it was.
void overwrite_in_place(std::string const& path, std::string const& content)
{
    std::int64_t const before = mtime_ns(path);
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(f.is_open()) << path;
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    set_mtime_ns(path, before);
}

std::int64_t an_hour_ago() { return cm::update::now_ns() - std::int64_t { 3600 } * 1000000000; }

}

// Each row starts from a folder that a run brought up to date and a second run recorded. A trusted file
// is not read at all: new bytes that keep its size, time and identity go unnoticed until a full check;
// anything that could hide a change makes the comparison read the file again.
TEST_F(UpdateServer, TheRecordVouchesOnlyForTheFileItDescribes)
{
    std::string const v1 = payload(40000, 31);
    std::string const tampered = payload(40000, 32);
    release().add("Cindermark.exe", "exe").add("dados/a.pak", v1);
    publish();
    struct Case {
        char const* label;
        bool racy;                    // keep the record taken right after the download
        std::function<void()> change; // done to the folder between the two runs
        bool trusted;                 // the comparison does not read dados/a.pak
    };
    std::string const file = local("dados/a.pak");
    Case const cases[] = {
        { "unchanged size, time and identity", false, [&] { overwrite_in_place(file, tampered); }, true },
        { "another time", false,
            [&] {
                overwrite_in_place(file, tampered);
                set_mtime_ns(file, mtime_ns(file) - 1);
            },
            false },
        { "another size", false, [&] { write_file(file, tampered + "x"); }, false },
        { "another identity", false,
            [&] {
                std::int64_t const time = mtime_ns(file);
                write_file(file + ".novo", tampered);
                set_mtime_ns(file + ".novo", time);
                std::filesystem::rename(file + ".novo", file);
            },
            false },
        { "racy: the file's time is not older than the record", true, [&] { overwrite_in_place(file, tampered); }, false },
        { "corrupt state file", false,
            [&] {
                overwrite_in_place(file, tampered);
                auto state = read_file(local("atualizacao.estado"));
                write_file(local("atualizacao.estado"), state.substr(0, state.size() - 5));
            },
            false },
        { "state file of another format version", false,
            [&] {
                overwrite_in_place(file, tampered);
                auto state = read_file(local("atualizacao.estado"));
                write_file(local("atualizacao.estado"), "cindermark-estado 2\n" + state.substr(state.find('\n') + 1));
            },
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(m_pasta);
        ASSERT_TRUE(run().has_value());
        if (!c.racy) {
            // Files older than the record, as every file is some time after its download.
            set_mtime_ns(file, an_hour_ago());
            set_mtime_ns(local("Cindermark.exe"), an_hour_ago());
            ASSERT_TRUE(run().has_value());
        }
        std::size_t const before = file_requests().size();
        c.change();
        auto r = run();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        auto const requests = file_requests();
        std::vector<std::string> const fetched(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
        if (c.trusted) {
            EXPECT_TRUE(fetched.empty());
            EXPECT_EQ(read_file(file), tampered) << "the record was trusted, the file never read";
        } else {
            EXPECT_EQ(fetched, (std::vector<std::string> { k_prefix + "dados/a.pak" }));
            EXPECT_EQ(read_file(file), v1);
        }
        EXPECT_TRUE(read_file(local("atualizacao.estado")).starts_with("cindermark-estado 1\n")) << "an unusable record is written anew";
    }

    // The first row's file, trusted above, is caught by a full check, which reads everything.
    std::filesystem::remove_all(m_pasta);
    ASSERT_TRUE(run().has_value());
    set_mtime_ns(file, an_hour_ago());
    ASSERT_TRUE(run().has_value());
    overwrite_in_place(file, tampered);
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(file), tampered);
    m_updater.check = cm::update::Check::Full;
    std::size_t const before = file_requests().size();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(file_requests().size(), before + 1);
    EXPECT_EQ(read_file(file), v1);
}

// A record made for one release vouches for nothing in another: a file whose digest the new manifest
// changed is pending even while its entry still describes it exactly.
TEST_F(UpdateServer, ARecordOfAnotherDigestMakesTheFilePending)
{
    release().add("Cindermark.exe", "exe").add("a.pak", "conteudo 1");
    publish();
    ASSERT_TRUE(run().has_value());
    set_mtime_ns(local("a.pak"), an_hour_ago());
    ASSERT_TRUE(run().has_value());

    release().files().pop_back();
    release().versao("2.0").add("a.pak", "conteudo 2");
    publish();
    auto manifest = cm::update::decode_manifest(release().manifest_json()).value();
    auto pendentes = m_updater.Pendentes(manifest).value();
    ASSERT_EQ(pendentes.Arquivos.size(), 1u);
    EXPECT_EQ(pendentes.Arquivos[0].Caminho, "a.pak");
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("a.pak")), "conteudo 2");
}

// A file that arrived corrupted leaves the next run a full check: whatever went wrong may have touched
// files the record vouches for. The full check clears it again.
TEST_F(UpdateServer, AFailedCheckMakesTheNextRunReadEverything)
{
    std::string const a = payload(20000, 41);
    release().add("Cindermark.exe", "exe").add("a.pak", a);
    publish();
    ASSERT_TRUE(run().has_value());
    set_mtime_ns(local("a.pak"), an_hour_ago());
    ASSERT_TRUE(run().has_value());

    release().versao("2.0").add("b.pak", "novo b");
    publish();
    m_server->route(k_prefix + "b.pak", Reply::text("outro b"));
    m_updater.limits.max_retries = 0;
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(cm::is(r.error(), cm::update::err_corrupted())) << r.error().text();
    EXPECT_TRUE(read_file(local("atualizacao.estado")).starts_with("cindermark-estado 1\nverificacao-completa 1\n"));

    overwrite_in_place(local("a.pak"), payload(20000, 42));
    publish();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("a.pak")), a) << "the record was not trusted after the failed check";
    EXPECT_EQ(read_file(local("b.pak")), "novo b");
    EXPECT_TRUE(read_file(local("atualizacao.estado")).starts_with("cindermark-estado 1\nverificacao-completa 0\n"));
}

// The full check reads on every core, yet its results, and so the pending list, keep the manifest's
// order; past the threshold it reports "verificando" with the bytes read, never going backwards.
TEST_F(UpdateServer, FullCheckKeepsTheManifestsOrderAndReportsItsBytes)
{
    std::vector<std::string> expected;
    std::int64_t to_read = 0;
    for (int i = 0; i < 24; ++i) {
        // Sizes that do not follow the manifest's order, so that the largest-first pool finishes out of it.
        std::size_t const size = static_cast<std::size_t>(1000 + ((i * 7919) % 24) * 5000);
        std::string const name = cm::format("f/%d.bin", i);
        release().add(name, payload(size, static_cast<unsigned>(i)));
        std::string local_content = payload(size, static_cast<unsigned>(i));
        if (i % 5 == 2) {
            local_content[size / 2] ^= 1;
            expected.push_back(name);
        }
        write_file(local(name), local_content);
        to_read += static_cast<std::int64_t>(size);
    }
    m_updater.check = cm::update::Check::Full;
    m_updater.limits.check_progress_min = 0;
    auto manifest = cm::update::decode_manifest(release().manifest_json()).value();
    auto pendentes = m_updater.Pendentes(manifest).value();
    std::vector<std::string> names;
    for (auto const& a : pendentes.Arquivos)
        names.push_back(a.Caminho);
    EXPECT_EQ(names, expected);

    publish();
    ASSERT_TRUE(run().has_value());
    std::vector<Aviso> checking;
    for (auto const& a : m_avisos) {
        if (a.fase == "verificando" && a.total > 0)
            checking.push_back(a);
    }
    ASSERT_FALSE(checking.empty());
    std::int64_t last = -1;
    for (std::size_t i = 0; i < checking.size(); ++i) {
        EXPECT_EQ(checking[i].texto, "Verificando arquivos\xE2\x80\xA6");
        EXPECT_EQ(checking[i].total, to_read);
        EXPECT_GE(checking[i].feito, last);
        EXPECT_LE(checking[i].feito, to_read);
        if (i > 0) {
            EXPECT_GT(checking[i].at - checking[i - 1].at, 100ms);
        }
        last = checking[i].feito;
    }
    EXPECT_EQ(m_avisos.front().texto, "Procurando atualiza\xC3\xA7\xC3\xB5"
                                      "es\xE2\x80\xA6");

    // Below the threshold a check is over before a bar would mean anything.
    m_updater.limits.check_progress_min = to_read;
    m_avisos.clear();
    ASSERT_TRUE(run().has_value());
    for (auto const& a : m_avisos)
        EXPECT_FALSE(a.fase == "verificando" && a.total > 0);
}

// Files a release dropped.

TEST_F(UpdateServer, FilesAReleaseDroppedGoOnlyWhenThisLauncherInstalledThem)
{
    release().add("Cindermark.exe", "exe").add("a.pak", "a v1").add("b.pak", "b v1").add("velho/c.pak", "c").add("mods/d.pak", "d");
    publish();
    ASSERT_TRUE(run().has_value());
    write_file(local("config.ini"), "do jogador");
    write_file(local("mods/meu.txt"), "do jogador");

    // The second release drops b.pak, velho/c.pak and mods/d.pak. A run that fails before its commit
    // phase removes nothing.
    auto& files = release().files();
    files.erase(std::remove_if(files.begin(), files.end(), [](auto const& f) { return f.caminho != "Cindermark.exe"; }), files.end());
    release().versao("2.0").add("a.pak", "a v2");
    publish();
    m_server->route(k_prefix + "a.pak", Reply::text("", 404));
    ASSERT_FALSE(run().has_value());
    EXPECT_TRUE(exists(local("b.pak")));
    EXPECT_TRUE(exists(local("velho/c.pak")));

    publish();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("a.pak")), "a v2");
    EXPECT_FALSE(exists(local("b.pak")));
    EXPECT_FALSE(exists(local("velho/c.pak")));
    EXPECT_FALSE(exists(local("velho"))) << "a folder that held only removed files goes too";
    EXPECT_FALSE(exists(local("mods/d.pak")));
    EXPECT_EQ(read_file(local("mods/meu.txt")), "do jogador") << "a folder with the player's files stays";
    EXPECT_EQ(read_file(local("config.ini")), "do jogador");
    EXPECT_EQ(read_file(local("Cindermark.exe")), "exe");

    // A b.pak that the player puts back by hand is not in the record: it stays.
    write_file(local("b.pak"), "b v1");
    ASSERT_TRUE(run().has_value());
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("b.pak")), "b v1");
}

// A file the launcher installed and the player then changed is the player's now.
TEST_F(UpdateServer, ADroppedFileThatWasChangedStays)
{
    release().add("Cindermark.exe", "exe").add("b.pak", "b v1");
    publish();
    ASSERT_TRUE(run().has_value());
    write_file(local("b.pak"), "b do jogador");
    release().files().pop_back();
    release().versao("2.0");
    publish();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read_file(local("b.pak")), "b do jogador");
    EXPECT_EQ(read_file(local("atualizacao.estado")).find("b.pak"), std::string::npos) << "nor is it in the record any more";
}

namespace {

// What stands at `path` itself, links not followed.
std::filesystem::file_type kind_at(std::string const& path) { return std::filesystem::symlink_status(path).type(); }

void make_fifo(std::string const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno); }

}

// Where a listed file goes, the folder may hold something that is no file of its own: a FIFO, whose
// open would wait for a writer for good, a device, whose bytes never end, or a link, which the run
// never wrote. None of them is read: the file counts as pending, and the commit's rename puts the
// release's file in its place, leaving whatever a link named as it was.
TEST_F(UpdateServer, WhatIsNoRegularFileAtAListedPathIsReplacedUnread)
{
    release().versao("2.0").add("vazio.txt", "").add("dados/a.bin", "conteudo");
    publish();
    std::string const outside = m_root + "/fora";
    auto link_to = [](std::string target) { return [target](std::string const& at) { std::filesystem::create_symlink(target, at); }; };
    struct Case {
        char const* label;
        char const* caminho;
        std::function<void(std::string const&)> plant;
    };
    Case const cases[] = {
        { "a link to an empty file", "vazio.txt", link_to(outside + "/vazio") },
        { "a link to a file with the release's content", "dados/a.bin", link_to(outside + "/a.bin") },
        { "a link to a file of the folder with the release's content", "dados/a.bin", link_to(m_pasta + "/copia.bin") },
        { "a FIFO", "dados/a.bin", make_fifo },
        { "a link to /dev/zero", "dados/a.bin", link_to("/dev/zero") },
        { "a link to /dev/zero at an empty file", "vazio.txt", link_to("/dev/zero") },
        { "a link to a FIFO at an empty file", "vazio.txt", link_to(outside + "/fifo") },
        { "a FIFO at an empty file", "vazio.txt", make_fifo },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(m_pasta);
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(m_pasta + "/dados");
        std::filesystem::create_directories(outside);
        make_fifo(outside + "/fifo");
        write_file(outside + "/vazio", "");
        write_file(outside + "/a.bin", "conteudo");
        write_file(local("copia.bin"), "conteudo");
        c.plant(local(c.caminho));

        // Bounded, so that a run that would wait for good fails instead.
        auto r = run(cm::Context().with_timeout(30s));
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(kind_at(local(c.caminho)), std::filesystem::file_type::regular);
        auto folder = snapshot(m_pasta);
        folder.erase("atualizacao.estado");
        EXPECT_EQ(folder, (std::map<std::string, std::string> { { "versao.txt", "2.0\n" }, { "vazio.txt", "" }, { "dados", "<dir>" }, { "dados/a.bin", "conteudo" }, { "copia.bin", "conteudo" } }));
        EXPECT_EQ(kind_at(outside + "/fifo"), std::filesystem::file_type::fifo);
        EXPECT_EQ(read_file(outside + "/vazio"), "");
        EXPECT_EQ(read_file(outside + "/a.bin"), "conteudo");
        // The file that took the link's place is trusted from now on.
        std::size_t const requests = file_requests().size();
        ASSERT_TRUE(run().has_value());
        EXPECT_EQ(file_requests().size(), requests);
    }
}

// Every file a run writes in the folder is created anew, so a link planted at its name (by another
// program, or by a player's tool) is removed rather than written through: the file it names is left
// as it was, and the folder ends with regular files of the right content. A link at a temporary that
// an earlier run may have left is not resumed, truncated or renamed into place either.
TEST_F(UpdateServer, ALinkAtANameTheRunWritesIsReplacedNotWrittenThrough)
{
    std::string const content = "conteudo novo";
    release().versao("2.0").sequencia(5).add("a.bin", content);
    publish();
    std::string const digest = cm::crypto::hex_encode(cm::crypto::sha256(content).value());
    std::string const outside = m_root + "/fora";
    std::string const target = outside + "/alvo";
    struct Case {
        char const* planted;        // a link to `target` at this name of the folder
        std::string target_content; // what `target` holds
        std::string validator;      // when not empty, a.bin's validator, planted beside
    };
    Case const cases[] = {
        { "versao.txt.novo", "do jogador", "" },
        { "atualizacao.sequencia.novo", "do jogador", "" },
        { "atualizacao.estado.novo", "do jogador", "" },
        { "atualizacao.diario.novo", "do jogador", "" },
        { "versao.txt", "do jogador", "" },
        { "atualizacao.sequencia", "1\n", "" },
        { "atualizacao.estado", "do jogador", "" },
        { "a.bin.baixando.validador", "do jogador", "" },
        // Whole and of the right content: it would be renamed into place as it is.
        { "a.bin.baixando", content, "" },
        // A prefix to resume under a validator that says how much of it to keep.
        { "a.bin.baixando", "do jogador", "sha256 " + digest + "\netag \"x\"\ncontiguous 2\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.planted) + (c.validator.empty() ? "" : " with a validator"));
        std::filesystem::remove_all(m_pasta);
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(m_pasta);
        write_file(target, c.target_content);
        std::filesystem::create_symlink(target, local(c.planted));
        if (!c.validator.empty())
            write_file(local("a.bin.baixando.validador"), c.validator);

        auto r = run();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(read_file(target), c.target_content) << "the file the link names is left as it was";
        for (auto const& [name, expected] : std::map<std::string, std::string> { { "versao.txt", "2.0\n" }, { "atualizacao.sequencia", "5\n" }, { "a.bin", content } }) {
            EXPECT_EQ(kind_at(local(name)), std::filesystem::file_type::regular) << name;
            EXPECT_EQ(read_file(local(name)), expected) << name;
        }
        EXPECT_EQ(kind_at(local("atualizacao.estado")), std::filesystem::file_type::regular);
        EXPECT_NE(read_file(local("atualizacao.estado")).find(" a.bin\n"), std::string::npos);
        for (auto const* gone : { "atualizacao.diario", "a.bin.baixando", "a.bin.baixando.validador" })
            EXPECT_FALSE(exists(local(gone))) << gone;
        if (std::string_view(c.planted).ends_with(".novo")) {
            EXPECT_FALSE(exists(local(c.planted)));
        }
    }
}

// A release that needs a folder where this launcher installed a file, or a file where it installed a
// folder.
class UpdateChangesKind : public UpdateServer {
protected:
    using Files = std::map<std::string, std::string>;

    struct Change {
        char const* label;
        Files before;
        Files after;
    };

    static std::vector<Change> const& changes()
    {
        static std::vector<Change> const all {
            { "a file becomes a folder", { { "a.exe", "exe" }, { "dados", "dados antigos" } },
                { { "a.exe", "exe" }, { "dados/mapa.bin", payload(3000, 61) }, { "dados/sub/x.bin", payload(100, 62) } } },
            { "a folder becomes a file", { { "a.exe", "exe" }, { "dados/mapa.bin", payload(3000, 61) }, { "dados/sub/x.bin", "x" } },
                { { "a.exe", "exe" }, { "dados", "dados novos" } } },
            { "a file deeper down becomes a folder", { { "a.exe", "exe" }, { "x/dados", "dados antigos" }, { "x/outro", "fica" } },
                { { "a.exe", "exe" }, { "x/dados/mapa.bin", payload(2000, 63) }, { "x/outro", "fica" } } },
        };
        return all;
    }

    // Publishes a release of `files` as version `versao`, with the same key.
    void publish_files(Files const& files, std::string const& versao)
    {
        release().files().clear();
        release().versao(versao).principal("a.exe");
        for (auto const& [caminho, content] : files)
            release().add(caminho, content);
        publish();
    }

    // Every file of the game folder with its content, but for the run's lock, its verified-state record
    // and the temporaries of downloads (leftovers() looks at those).
    Files folder() const
    {
        Files out;
        for (auto const& e : std::filesystem::recursive_directory_iterator(m_pasta)) {
            if (!e.is_regular_file())
                continue;
            std::string const relative = std::filesystem::relative(e.path(), m_pasta).string();
            if (relative == "atualizacao.trava" || relative == "atualizacao.estado" || relative.ends_with(".baixando")
                || relative.ends_with(".baixando.validador"))
                continue;
            out[relative] = read_file(e.path().string());
        }
        return out;
    }

    // The folder of a change's release 1.0 installed by the launcher, and its release 2.0 published.
    void install_then_publish(Change const& c)
    {
        std::filesystem::remove_all(m_pasta);
        std::filesystem::create_directory(m_pasta);
        publish_files(c.before, "1.0");
        auto installed = run();
        ASSERT_TRUE(installed.has_value()) << installed.error().text();
        publish_files(c.after, "2.0");
    }

    static Files with_version(Files files, std::string const& versao)
    {
        files["versao.txt"] = versao + "\n";
        return files;
    }
};

TEST_F(UpdateChangesKind, TheLaunchersOwnEntryMakesRoomAndGoes)
{
    for (auto const& c : changes()) {
        SCOPED_TRACE(c.label);
        install_then_publish(c);
        if (HasFatalFailure())
            return;
        auto r = run();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(folder(), with_version(c.after, "2.0"));
        for (char const* own : { "atualizacao.diario", "atualizacao.novos", "atualizacao.antigos" })
            EXPECT_FALSE(exists(local(own))) << own;
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(m_avisos.back().fase, "pronto");
        EXPECT_EQ(m_avisos.back().feito, m_avisos.back().total);

        // The record describes the new entries: the next run reads and fetches nothing.
        std::size_t const fetched = file_requests().size();
        ASSERT_TRUE(run().has_value());
        EXPECT_EQ(file_requests().size(), fetched);
        EXPECT_EQ(folder(), with_version(c.after, "2.0"));
    }
}

// The process dies after each step of the commit phase in turn (the place moved aside, the new folder
// moved in, each file renamed); the next run finishes the phase before it asks the server anything.
TEST_F(UpdateChangesKind, ACrashBetweenTheStepsIsFinishedByTheNextRun)
{
    for (auto const& c : changes()) {
        for (int crash_at = 1;; ++crash_at) {
            SCOPED_TRACE(cm::format("%s, ended after step %d", c.label, static_cast<std::int64_t>(crash_at)));
            install_then_publish(c);
            if (HasFatalFailure())
                return;
            pid_t const child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Atualizador crashing = m_updater;
                int steps = 0;
                crashing.after_commit_rename = [&](std::string const&) {
                    if (++steps == crash_at)
                        _exit(42);
                };
                _exit(crashing.Atualiza({}, {}).has_value() ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0)
                break; // the phase has fewer steps than that
            ASSERT_EQ(WEXITSTATUS(status), 42);
            EXPECT_TRUE(exists(local("atualizacao.diario")));
            EXPECT_EQ(read_file(local("versao.txt")), "1.0\n");

            m_server->route(k_prefix + "manifest.json", Reply::text("", 503));
            auto r = run();
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), "servidor respondeu 503 para manifest.json");
            EXPECT_EQ(folder(), with_version(c.after, "2.0"));
            for (char const* own : { "atualizacao.diario", "atualizacao.novos", "atualizacao.antigos" })
                EXPECT_FALSE(exists(local(own))) << own;

            publish();
            std::size_t const fetched = file_requests().size();
            r = run();
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(file_requests().size(), fetched);
            EXPECT_EQ(folder(), with_version(c.after, "2.0"));
        }
    }
}

// What stands in the way and is not the launcher's own, unchanged since it installed it, stays where
// it is, and the run fails as before: before its commit phase, with the installed release whole.
TEST_F(UpdateChangesKind, WhatTheLauncherDidNotInstallStaysInTheWay)
{
    struct Case {
        char const* label;
        std::size_t change; // the row of changes()
        std::function<void()> prepare;
        Files kept; // what the folder must still hold, besides the installed release
    };
    Case const cases[] = {
        { "the player's own file where a folder goes", 0,
            [&] {
                // A release without it, which removes the launcher's; then the player makes one.
                auto without = changes()[0].before;
                without.erase("dados");
                publish_files(without, "1.0");
                ASSERT_TRUE(run().has_value());
                ASSERT_FALSE(exists(local("dados")));
                write_file(local("dados"), "do jogador");
            },
            { { "dados", "do jogador" } } },
        { "an installed file the player changed", 0, [&] { write_file(local("dados"), "dados mudados"); }, { { "dados", "dados mudados" } } },
        { "the player's file in an installed folder", 1, [&] { write_file(local("dados/save.txt"), "do jogador"); },
            { { "dados/save.txt", "do jogador" } } },
        { "an installed file of the folder the player changed", 1, [&] { write_file(local("dados/sub/x.bin"), "mudado"); },
            { { "dados/sub/x.bin", "mudado" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const& change = changes()[c.change];
        install_then_publish(change);
        if (HasFatalFailure())
            return;
        publish_files(change.before, "1.0");
        c.prepare();
        publish_files(change.after, "2.0");
        auto const before = folder();
        for (auto const& [caminho, content] : c.kept)
            EXPECT_EQ(before.at(caminho), content) << caminho;

        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(cm::is(r.error(), cm::platform::fs::err_in_the_way())) << r.error().text();
        EXPECT_FALSE(cm::update::is_incomplete_install(r.error())) << r.error().text();
        EXPECT_EQ(folder(), before);
        for (char const* own : { "atualizacao.diario", "atualizacao.antigos" })
            EXPECT_FALSE(exists(local(own))) << own;
    }
}
