#include "core/format.h"
#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "net/client.h"
#include "support/https_server.h"
#include "support/release_builder.h"
#include "update/throttle.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using cm::test::HttpsServer;
using cm::test::ReleaseBuilder;
using cm::test::Reply;
using cm::update::Atualizador;

std::string const k_prefix = "/client/windows-amd64/";

struct Aviso {
    std::string fase;
    std::string texto;
    std::int64_t feito;
    std::int64_t total;
    cm::Clock::time_point at;
};

std::string payload(std::size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class UpdateServer : public testing::Test {
protected:
    void SetUp() override
    {
        auto server = HttpsServer::start();
        ASSERT_TRUE(server.has_value()) << server.error().text();
        m_server = std::move(*server);
        auto release = ReleaseBuilder::create("1.0");
        ASSERT_TRUE(release.has_value()) << release.error().text();
        m_release.emplace(std::move(*release));

        char tmpl[] = "/tmp/cm-update-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_pasta = m_root + "/jogo";
        std::filesystem::create_directory(m_pasta);

        m_updater.Base = m_server->url(k_prefix);
        m_updater.Pasta = m_pasta;
        m_updater.Chave = m_release->chave();
        m_updater.Cliente = cm::net::make_client(cm::net::updater_client_settings());
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    ReleaseBuilder& release() { return *m_release; }
    void publish() { m_release->publish(*m_server, k_prefix); }

    cm::Expected<cm::update::Manifesto> run(cm::Context const& ctx = {})
    {
        return m_updater.Atualiza(ctx, [this](std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total) {
            m_avisos.push_back(Aviso { fase, texto, feito, total, cm::Clock::now() });
        });
    }

    std::string local(std::string const& caminho) const { return m_pasta + "/" + caminho; }
    static std::string read(std::string const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(std::string const& path, std::string const& content)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    static bool exists(std::string const& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

    // Names left in the game folder that end in ".baixando".
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        for (auto const& e : std::filesystem::recursive_directory_iterator(m_root)) {
            if (e.path().string().ends_with(".baixando"))
                out.push_back(e.path().string());
        }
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

    std::unique_ptr<HttpsServer> m_server;
    std::optional<ReleaseBuilder> m_release;
    std::string m_root;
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
    EXPECT_EQ(targets, (std::vector<std::string> { k_prefix + "manifest.json", k_prefix + "manifest.sig",
                           k_prefix + "Cindermark.exe", k_prefix + "data/b%20c.pak" }));
}

// The update run.

TEST_F(UpdateServer, FirstRunDownloadsEverythingThenNothingIsPending)
{
    std::string const big = payload(300000);
    release().versao("2.1.0").add("Cindermark.exe", "MZ exe").add("data/maps/ilha.pak", big).add("vazio.txt", "");
    publish();

    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Principal, "Cindermark.exe");
    EXPECT_EQ(r->Versao, "2.1.0");
    EXPECT_EQ(read(local("Cindermark.exe")), "MZ exe");
    EXPECT_EQ(read(local("data/maps/ilha.pak")), big);
    EXPECT_TRUE(exists(local("vazio.txt")));
    EXPECT_EQ(std::filesystem::file_size(local("vazio.txt")), 0u);
    EXPECT_EQ(read(local("versao.txt")), "2.1.0\n");
    EXPECT_TRUE(leftovers().empty());

    std::int64_t const total = 6 + 300000;
    ASSERT_GE(m_avisos.size(), 4u);
    EXPECT_EQ(m_avisos.front().fase, "verificando");
    EXPECT_EQ(m_avisos.front().texto, "Procurando atualiza\xC3\xA7\xC3\xB5" "es\xE2\x80\xA6");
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
    write(local("versao.txt"), "antiga\n");
    std::size_t const before = m_server->requests().size();
    m_avisos.clear();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(m_server->requests().size() - before, 2u);
    ASSERT_EQ(m_avisos.size(), 2u);
    EXPECT_EQ(m_avisos[0].fase, "verificando");
    EXPECT_EQ(m_avisos[1].fase, "pronto");
    EXPECT_EQ(m_avisos[1].feito, 0);
    EXPECT_EQ(m_avisos[1].total, 0);
    EXPECT_EQ(read(local("versao.txt")), "antiga\n") << "a run with nothing pending leaves the version file alone";
}

TEST_F(UpdateServer, EmptyFileGoesThroughTheTemporaryWithoutReport)
{
    release().add("a.exe", "exe").add("logs/vazio.log", "");
    write(local("a.exe"), "exe");
    write(local("logs/vazio.log"), "sobrou");
    publish();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(file_requests(), (std::vector<std::string> { k_prefix + "logs/vazio.log" }));
    EXPECT_EQ(std::filesystem::file_size(local("logs/vazio.log")), 0u);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(baixando().empty());
    ASSERT_EQ(m_avisos.size(), 2u);
    EXPECT_EQ(m_avisos[1].fase, "pronto");
    EXPECT_EQ(m_avisos[1].total, 0);
    EXPECT_EQ(read(local("versao.txt")), "1.0\n") << "something was downloaded, if only an empty file";
}

TEST_F(UpdateServer, PendingByMissingSizeOrContent)
{
    release().add("igual.bin", "mesmo conteudo").add("outro.bin", "abcdef").add("curto.bin", "abcdef").add("falta.bin", "f")
        .add("maiusculo.bin", "M");
    auto& upper = release().file("maiusculo.bin");
    for (auto& c : upper.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write(local("igual.bin"), "mesmo conteudo");
    write(local("outro.bin"), "abcdeX");
    write(local("curto.bin"), "abc");
    write(local("maiusculo.bin"), "M");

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
    std::string const content = payload(200000, 7);
    release().add("a.exe", "exe").add("data/x.pak", content);
    struct Case {
        char const* label;
        Reply reply;
        char const* error; // empty: an error of the client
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
        { "one byte more", longer, "data/x.pak chegou corrompido, tente de novo" },
        { "one byte less", shorter, "data/x.pak chegou corrompido, tente de novo" },
        { "same size, other bytes", other, "data/x.pak chegou corrompido, tente de novo" },
        { "gzip, one byte more decoded", gzip_longer, "data/x.pak chegou corrompido, tente de novo" },
        { "connection lost", cut, "" },
        { "not found", missing, "servidor respondeu 404 para data/x.pak" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        publish();
        write(local("data/x.pak"), "versao antiga");
        m_server->route(k_prefix + "data/x.pak", c.reply);
        auto r = run();
        ASSERT_FALSE(r.has_value());
        if (std::string_view(c.error).empty())
            EXPECT_NE(r.error().text().find("Get "), std::string::npos) << r.error().text();
        else
            EXPECT_EQ(r.error().text(), c.error);
        EXPECT_FALSE(cm::is(r.error(), cm::update::ErrManifestoInvalido()));
        EXPECT_EQ(read(local("data/x.pak")), "versao antiga");
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(exists(local("versao.txt")));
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
    EXPECT_EQ(read(local("a.exe")), content);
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
            "não deu para trocar data/x.pak (o jogo está aberto?): rename " + local("data/x.pak.baixando") + " "
                + local("data/x.pak") + ": Is a directory",
            true },
        { "a file where the directory should be", [&] { write(local("data"), "arquivo"); },
            "mkdir " + local("data") + ": Not a directory", false },
        { "the temporary cannot be created", [&] { std::filesystem::create_directories(local("data/x.pak.baixando")); },
            "open " + local("data/x.pak.baixando") + ": Is a directory", true },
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
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(std::filesystem::is_directory(local("data/x.pak")));
}

TEST_F(UpdateServer, TheGameFolderItselfNeverUpdates)
{
    release().add("a.exe", "exe").add(".", "ponto");
    publish();
    m_server->route(k_prefix.substr(0, k_prefix.size() - 1), Reply::text("ponto"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text().starts_with("não deu para trocar . (o jogo está aberto?): ")) << r.error().text();
        EXPECT_TRUE(std::filesystem::is_directory(m_pasta));
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(UpdateServer, ThirdOfFiveFailing)
{
    for (int i = 1; i <= 5; ++i)
        release().add(cm::format("f/%d.bin", i), payload(1000, static_cast<unsigned>(i)));
    publish();
    m_server->route(k_prefix + "f/3.bin", Reply::text("", 404));

    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "servidor respondeu 404 para f/3.bin");
    EXPECT_EQ(read(local("f/1.bin")), payload(1000, 1));
    EXPECT_EQ(read(local("f/2.bin")), payload(1000, 2));
    EXPECT_FALSE(exists(local("f/3.bin")));
    EXPECT_FALSE(exists(local("f/4.bin"))) << "later entries are not attempted";
    EXPECT_FALSE(exists(local("versao.txt")));
    EXPECT_NE(m_avisos.back().fase, "pronto");

    publish();
    std::size_t const before = file_requests().size();
    ASSERT_TRUE(run().has_value());
    auto const after = file_requests();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
        (std::vector<std::string> { k_prefix + "f/3.bin", k_prefix + "f/4.bin", k_prefix + "f/5.bin" }));
    EXPECT_EQ(read(local("versao.txt")), "1.0\n");
    EXPECT_EQ(m_avisos.back().feito, 3000);
}

TEST_F(UpdateServer, LeftoverTemporaryIsTruncatedAndReused)
{
    release().add("a.exe", "novo");
    publish();
    write(local("a.exe.baixando"), payload(100000));
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(read(local("a.exe")), "novo");
    EXPECT_FALSE(exists(local("a.exe.baixando")));

    // On a failed download the leftover goes too.
    release().file("a.exe").tamanho = 5;
    publish();
    write(local("a.exe.baixando"), payload(100000));
    ASSERT_FALSE(run().has_value());
    EXPECT_FALSE(exists(local("a.exe.baixando")));
    EXPECT_EQ(read(local("a.exe")), "novo");
}

TEST_F(UpdateServer, DeadlineInTheMiddleOfATransfer)
{
    std::string const content = payload(400000);
    release().add("a.exe", content);
    publish();
    Reply slow = Reply::text(content);
    slow.stall_after = 100000;
    slow.stall = 5s;
    m_server->route(k_prefix + "a.exe", slow);
    write(local("a.exe"), "antigo");

    auto const start = cm::Clock::now();
    auto r = run(cm::Context().with_timeout(1500ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(cm::Clock::now() - start, 4s);
    EXPECT_TRUE(cm::is(r.error(), cm::err_deadline_exceeded())) << r.error().text();
    EXPECT_EQ(read(local("a.exe")), "antigo");
    EXPECT_TRUE(leftovers().empty());
    ASSERT_FALSE(baixando().empty()) << "the part before the stall was written and reported";
}

TEST_F(UpdateServer, ReportsEachFilesFirstChunkThenAtMostEvery100ms)
{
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

TEST(ReportThrottle, FirstAlwaysThenStrictlyMoreThan100ms)
{
    cm::update::ReportThrottle throttle;
    auto const t0 = cm::Clock::time_point {} + 1h;
    struct Step {
        std::chrono::microseconds at;
        bool due;
    };
    Step const steps[] = {
        { 0us, true },       // the first chunk
        { 1us, false },
        { 100000us, false }, // exactly 100 ms is not more than 100 ms
        { 100001us, true },
        { 150000us, false },
        { 200001us, false },
        { 200002us, true },
        { 900000us, true },  // after a stall
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(throttle.due(t0 + s.at), s.due);
    }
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
