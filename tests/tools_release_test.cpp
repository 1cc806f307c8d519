#include "client-release/keys.h"
#include "client-release/release.h"
#include "core/rfc3339.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "delta/index.h"
#include "delta/zstd.h"
#include "net/client.h"
#include "support/https_server.h"
#include "tools/run.h"
#include "update/update.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using cm::test::files_with_extension;
using cm::test::random_text;
using cm::test::read_file;
using cm::test::Resultado;
using cm::test::TempDir;
using cm::test::tree;
using cm::test::write_file;

Resultado client_release(std::vector<std::string> const& args) { return cm::test::run(CM_CLIENT_RELEASE, args); }

std::string sha256_hex(std::string const& data) { return cm::crypto::hex_encode(*cm::crypto::sha256(data)); }

// A publisher's working folder: a signing key and a small game folder.
struct Editora {
    // A new key, or a copy of another workspace's key (making one costs a process start).
    void prepara(Editora const* outra = nullptr)
    {
        if (outra) {
            fs::copy_file(outra->chave(), chave());
            publica_linha = outra->publica_linha;
        } else {
            Resultado r = client_release({ "-gerar-chave", chave().string() });
            ASSERT_EQ(r.status, 0) << r.err;
            publica_linha = r.out;
        }
        write_file(origem() / "bin/game", "#!/bin/sh\necho jogo\n");
        write_file(origem() / "data/x.pak", std::string(70000, 'x'));
    }

    fs::path chave() const { return dir / "release.pem"; }
    fs::path origem() const { return dir / "src"; }
    fs::path saida() const { return dir / "out"; }

    std::vector<std::string> publicar(std::string principal = "bin/game") const
    {
        return { "-chave-privada", chave().string(), "-pasta", origem().string(), "-versao", "1.2.3", "-principal", principal,
            "-saida", saida().string(), "-segmento", "linux-amd64" };
    }

    std::string chave_base64() const { return publica_linha.substr(0, 44); }

    TempDir dir;
    std::string publica_linha;
};

std::int64_t agora_em_segundos()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> sequencia_publicada(std::string const& json)
{
    auto m = cm::update::decode_manifest(json);
    return m ? m->Sequencia : std::nullopt;
}

// A launcher released before `sequencia` and `expira` existed decodes a manifest by three members
// only: names compared by case folding, every other member ignored whatever its value, and a wrong
// type for one of the three an error. This is that decoding, written from the manifest format on its
// own: the manifests that the publisher's tool writes now must still pass it, and give the same record.
struct OlderDecoding {
    bool ok = true;
    std::string versao, principal;
    std::vector<cm::update::Arquivo> arquivos;
};

OlderDecoding decode_as_older_launcher(std::string const& text)
{
    auto const folded = [](std::string name) {
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    };
    OlderDecoding out;
    OlderDecoding const rejected { false, {}, {}, {} };
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return rejected;
    for (auto const& [name, value] : doc.items()) {
        std::string const key = folded(name);
        if (value.is_null() || (key != "versao" && key != "principal" && key != "arquivos"))
            continue;
        if (key == "arquivos") {
            if (!value.is_array())
                return rejected;
            for (auto const& item : value) {
                cm::update::Arquivo a;
                for (auto const& [k, v] : item.items()) {
                    std::string const ik = folded(k);
                    if (ik == "caminho" && v.is_string())
                        a.Caminho = v;
                    else if (ik == "sha256" && v.is_string())
                        a.SHA256 = v;
                    else if (ik == "tamanho" && v.is_number_integer())
                        a.Tamanho = v;
                    else if ((ik == "caminho" || ik == "sha256" || ik == "tamanho") && !v.is_null())
                        return rejected;
                }
                out.arquivos.push_back(a);
            }
        } else if (!value.is_string()) {
            return rejected;
        } else {
            (key == "versao" ? out.versao : out.principal) = value;
        }
    }
    return out;
}

class ReleaseTool : public ::testing::Test, public Editora {
protected:
    void SetUp() override { prepara(); }
};

TEST_F(ReleaseTool, KeyFileIsPrivatePkcs8AndNeverOverwritten)
{
    ASSERT_EQ(publica_linha.size(), 46u);
    EXPECT_EQ(publica_linha.substr(44), "\r\n");
    auto pub = cm::crypto::base64_decode(chave_base64());
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->size(), 32u);

    struct stat st { };
    ASSERT_EQ(::stat(chave().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string const pem = read_file(chave());
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;

    // OpenSSL's own tool reads the file and finds the same public key.
    TempDir t;
    Resultado o = cm::test::run("/usr/bin/openssl", { "pkey", "-in", chave().string(), "-pubout", "-outform", "DER", "-out", (t / "pub.der").string() });
    ASSERT_EQ(o.status, 0) << o.err;
    std::string der = read_file(t / "pub.der");
    ASSERT_GE(der.size(), 32u);
    EXPECT_EQ(cm::crypto::base64_encode(cm::crypto::bytes_of(der.substr(der.size() - 32))), chave_base64());

    Resultado so = client_release({ "--so-chave", "--chave-privada", chave().string() });
    EXPECT_EQ(so.status, 0) << so.err;
    EXPECT_EQ(so.out, publica_linha);

    Resultado again = client_release({ "-gerar-chave", chave().string() });
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("já existe"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(chave()), pem);

    // A dangling link in the key's place is not followed.
    fs::create_symlink(dir / "alvo.pem", dir / "link.pem");
    EXPECT_EQ(client_release({ "-gerar-chave", (dir / "link.pem").string() }).status, 1);
    EXPECT_FALSE(fs::exists(dir / "alvo.pem"));
}

TEST_F(ReleaseTool, PublishesFilesSortedByBytesWithSignedManifest)
{
    // Upper case before lower, "." before "/", multi-byte UTF-8 last; an empty file has the empty digest.
    write_file(origem() / "B.txt", "B");
    write_file(origem() / "a.b", "ab");
    write_file(origem() / "a/z", "z");
    write_file(origem() / "vazio", "");
    write_file(origem() / "é/x", "acento");
    std::int64_t const inicio = agora_em_segundos();
    Resultado r = client_release(publicar());
    ASSERT_EQ(r.status, 0) << r.err;

    auto const entrada = [](std::string caminho, std::string conteudo) {
        return "{\"caminho\":\"" + caminho + "\",\"sha256\":\"" + sha256_hex(conteudo) + "\",\"tamanho\":" + std::to_string(conteudo.size()) + "}";
    };
    // The sequence defaults to the publishing time in seconds.
    std::string const json = read_file(saida() / "manifest.json");
    auto const sequencia = sequencia_publicada(json);
    ASSERT_TRUE(sequencia.has_value()) << json;
    EXPECT_GE(*sequencia, inicio);
    EXPECT_LE(*sequencia, agora_em_segundos());
    std::string const esperado = "{\"versao\":\"1.2.3\",\"principal\":\"bin/game\",\"segmento\":\"linux-amd64\",\"sequencia\":" + std::to_string(*sequencia) + ",\"arquivos\":[\n"
        + entrada("B.txt", "B") + ",\n" + entrada("a.b", "ab") + ",\n" + entrada("a/z", "z") + ",\n"
        + entrada("bin/game", "#!/bin/sh\necho jogo\n") + ",\n" + entrada("data/x.pak", std::string(70000, 'x')) + ",\n"
        + entrada("vazio", "") + ",\n" + entrada("é/x", "acento") + "\n]}\n";
    EXPECT_EQ(json, esperado);

    std::string const sig = read_file(saida() / "manifest.sig");
    ASSERT_EQ(sig.size(), 89u);
    EXPECT_EQ(sig.back(), '\n');
    auto assinatura = cm::crypto::base64_decode(sig);
    auto pub = cm::crypto::base64_decode(chave_base64());
    ASSERT_TRUE(assinatura && pub);
    EXPECT_TRUE(cm::crypto::ed25519_verify(*pub, cm::crypto::bytes_of(json), *assinatura));

    auto publicado = tree(saida());
    publicado.erase("manifest.json");
    publicado.erase("manifest.sig");
    EXPECT_EQ(publicado, tree(origem()));

    Resultado v = client_release({ "-verificar", saida().string(), "-chave", chave_base64() });
    EXPECT_EQ(v.status, 0) << v.err;
}

TEST_F(ReleaseTool, RefusesBadPublicationsAndWritesNothing)
{
    struct Case {
        char const* label;
        std::function<void(Editora&, std::vector<std::string>&)> prepara;
        std::string mensagem;
    } cases[] = {
        { "missing version", [](Editora&, auto& a) { a.erase(a.begin() + 4, a.begin() + 6); }, "versão" },
        { "empty version", [](Editora&, auto& a) { a[5] = ""; }, "versão" },
        { "key file missing", [](Editora& t, auto& a) { a[1] = (t.dir / "nada.pem").string(); }, "chave privada ilegível" },
        { "key file is not PEM", [](Editora& t, auto& a) { write_file(t.dir / "texto.pem", "oi\n"); a[1] = (t.dir / "texto.pem").string(); }, "chave privada ilegível" },
        { "key of another type",
            [](Editora& t, auto& a) {
                cm::test::run("/usr/bin/openssl", { "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", (t.dir / "ec.pem").string() });
                a[1] = (t.dir / "ec.pem").string();
            },
            "não é uma chave Ed25519" },
        { "device name", [](Editora& t, auto&) { write_file(t.origem() / "data/COM1", "x"); }, "\"data/COM1\"" },
        { "colon", [](Editora& t, auto&) { write_file(t.origem() / "a:b", "x"); }, "\"a:b\"" },
        { "backslash", [](Editora& t, auto&) { write_file(t.origem() / "a\\b", "x"); }, "\"a\\\\b\"" },
        { "names that differ in case", [](Editora& t, auto&) { write_file(t.origem() / "Data/a.txt", "x"); write_file(t.origem() / "data/a.txt", "y"); },
            "caminho \"data/a.txt\" colide com \"Data/a.txt\"" },
        { "folders that differ in case", [](Editora& t, auto&) { write_file(t.origem() / "Data/y", "x"); }, "caminho \"data/x.pak\" colide com \"Data/y\"" },
        { "capital sharp s", [](Editora& t, auto&) { write_file(t.origem() / "STRA\xE1\xBA\x9E" "E", "x"); write_file(t.origem() / "stra\xC3\x9F" "e", "y"); },
            "caminho \"stra\xC3\x9F"
            "e\" colide com" },
        { "question mark", [](Editora& t, auto&) { write_file(t.origem() / "what?.txt", "x"); }, "caminho \"what?.txt\" tem o caractere \"?\"" },
        { "pipe", [](Editora& t, auto&) { write_file(t.origem() / "pipe|x", "x"); }, "caminho \"pipe|x\" tem o caractere \"|\"" },
        { "control character", [](Editora& t, auto&) { write_file(t.origem() / "a\x01", "x"); }, "caminho \"a\\x01\" tem o caractere" },
        { "trailing dot", [](Editora& t, auto&) { write_file(t.origem() / "trail.", "x"); }, "caminho \"trail.\" tem um nome terminado em ponto ou espaço" },
        { "trailing space", [](Editora& t, auto&) { write_file(t.origem() / "data/space ", "x"); }, "caminho \"data/space \" tem um nome terminado em ponto ou espaço" },
        { "the version file", [](Editora& t, auto&) { write_file(t.origem() / "versao.txt", "9\n"); }, "caminho \"versao.txt\" tem o nome de um arquivo do próprio atualizador" },
        { "the state record", [](Editora& t, auto&) { write_file(t.origem() / "atualizacao.estado", "{}"); }, "caminho \"atualizacao.estado\" tem o nome de um arquivo do próprio atualizador" },
        { "a temporary's name", [](Editora& t, auto&) { write_file(t.origem() / "data/x.pak.baixando", "x"); }, "caminho \"data/x.pak.baixando\" termina como um temporário" },
        { "invalid UTF-8", [](Editora& t, auto&) { write_file(t.origem() / "\xFF.txt", "x"); }, "caminho \"\\xff.txt\" não é UTF-8 válido" },
        { "principal not among the files", [](Editora&, auto& a) { a[7] = "bin/outro"; }, "principal \"bin/outro\"" },
        { "principal in other letter case", [](Editora&, auto& a) { a[7] = "BIN/game"; }, "principal \"BIN/game\"" },
        { "a document's name among the files", [](Editora& t, auto&) { write_file(t.origem() / "manifest.sig", "x"); }, "\"manifest.sig\"" },
        { "link to a folder", [](Editora& t, auto&) { fs::create_directory_symlink(t.origem() / "data", t.origem() / "dados"); }, "dados" },
        { "empty folder", [](Editora& t, auto& a) { fs::create_directories(t.dir / "vazia"); a[3] = (t.dir / "vazia").string(); }, "principal" },
        { "output inside the folder", [](Editora& t, auto& a) { a[9] = (t.origem() / "out").string(); }, "dentro da pasta" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Editora t;
        t.prepara(this);
        auto args = t.publicar();
        c.prepara(t, args);
        Resultado r = client_release(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.mensagem), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(t.saida()));
        EXPECT_FALSE(fs::exists(t.origem() / "out"));
    }

    // An output folder that holds anything is left as it was.
    write_file(saida() / "antigo", "fica");
    Resultado r = client_release(publicar());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tree(saida()), (std::map<std::string, std::string> { { "antigo", "fica" } }));
}

// Every platform's release is signed with the same key, so only the segment signed into its documents
// tells a launcher whether a release is its own: publishing without one, or with a malformed one, is a
// malformed command line, and nothing is written.
TEST_F(ReleaseTool, PublishingNeedsASegment)
{
    struct Case {
        char const* label;
        std::function<void(std::vector<std::string>&)> change;
        std::string mensagem;
    } const cases[] = {
        { "no segment", [](auto& a) { a.resize(a.size() - 2); }, "falta o segmento da release (--segmento)" },
        { "empty segment", [](auto& a) { a.back() = ""; }, "falta o segmento da release (--segmento)" },
        { "capitals", [](auto& a) { a.back() = "Linux-amd64"; }, "segmento \"Linux-amd64\" inválido" },
        { "the server's path", [](auto& a) { a.back() = "client/linux-amd64"; }, "segmento \"client/linux-amd64\" inválido" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto args = publicar();
        ASSERT_EQ(args[args.size() - 2], "-segmento");
        c.change(args);
        Resultado r = client_release(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.mensagem), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(saida()));
    }

    // The launcher's document beside a release: the same rule, and the segment is signed into it.
    ASSERT_EQ(client_release(publicar()).status, 0);
    auto const antes = tree(saida());
    write_file(dir / "CindermarkLauncher", "launcher novo");
    std::vector<std::string> launcher { "-launcher", (dir / "CindermarkLauncher").string(), "-versao", "0.2.0", "-saida", saida().string(),
        "-chave-privada", chave().string() };
    Resultado sem = client_release(launcher);
    EXPECT_EQ(sem.status, 2) << sem.err;
    EXPECT_NE(sem.err.find("-launcher precisa de -versao, -saida, -segmento e -chave-privada"), std::string::npos) << sem.err;
    launcher.insert(launcher.end(), { "-segmento", "LINUX" });
    Resultado mal = client_release(launcher);
    EXPECT_EQ(mal.status, 2) << mal.err;
    EXPECT_NE(mal.err.find("segmento \"LINUX\" inválido"), std::string::npos) << mal.err;
    EXPECT_EQ(tree(saida()), antes);
    launcher.back() = "linux-amd64";
    Resultado ok = client_release(launcher);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(saida() / "launcher.json")).at("segmento"), "linux-amd64");
}

// --verificar judges a tree's segment with the launcher's own rule: with -segmento, every document must
// name that one; without, the summary says which segment the tree is for, and delta.json must name
// the manifest's. An earlier release of another segment cannot be the base of a new one.
TEST_F(ReleaseTool, VerificationAndEarlierReleasesKeepToOneSegment)
{
    write_file(origem() / "data/big.pak", random_text(2 << 20, 3));
    auto args = publicar();
    args.push_back("-rapido");
    Resultado p = client_release(args);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find(", segmento linux-amd64\n"), std::string::npos) << p.out;
    ASSERT_EQ(nlohmann::json::parse(read_file(saida() / "delta.json")).at("segmento"), "linux-amd64");

    struct Case {
        char const* label;
        std::vector<std::string> extra;
        int status;
        std::string mensagem; // in the summary on success, in the error otherwise
    } const cases[] = {
        { "any segment", {}, 0, ", segmento linux-amd64\n" },
        { "its segment", { "-segmento", "linux-amd64" }, 0, ", segmento linux-amd64\n" },
        { "another segment", { "-segmento", "windows-amd64" }, 1, "manifest.json é do segmento \"linux-amd64\", não do \"windows-amd64\"" },
        { "malformed segment", { "-segmento", "linux amd64" }, 2, "segmento \"linux amd64\" inválido" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> v { "-verificar", saida().string(), "-chave", chave_base64() };
        v.insert(v.end(), c.extra.begin(), c.extra.end());
        Resultado r = client_release(v);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.mensagem), std::string::npos) << r.out << r.err;
    }

    // An earlier release of another segment is refused before anything is written.
    fs::path const outra = dir / "windows";
    Resultado w = client_release({ "-chave-privada", chave().string(), "-pasta", origem().string(), "-versao", "2", "-principal", "bin/game",
        "-saida", outra.string(), "-segmento", "windows-amd64", "-anterior", saida().string(), "-rapido" });
    EXPECT_EQ(w.status, 1) << w.err;
    EXPECT_NE(w.err.find("é do segmento \"linux-amd64\", não do \"windows-amd64\""), std::string::npos) << w.err;
    EXPECT_FALSE(fs::exists(outra));

    // delta.json signed for another segment than its manifest's.
    auto const seed = cm::release::le_chave_privada(chave().string());
    ASSERT_TRUE(seed.has_value());
    auto delta = nlohmann::ordered_json::parse(read_file(saida() / "delta.json"));
    delta["segmento"] = "windows-amd64";
    std::string const json = delta.dump();
    write_file(saida() / "delta.json", json);
    write_file(saida() / "delta.sig", cm::crypto::base64_encode(*cm::crypto::ed25519_sign(*seed, cm::crypto::bytes_of(json))) + "\n");
    Resultado d = client_release({ "-verificar", saida().string(), "-chave", chave_base64() });
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_NE(d.err.find("delta.json é do segmento \"windows-amd64\", não do \"linux-amd64\""), std::string::npos) << d.err;
}

TEST(ReleaseToolCommandLine, MalformedLinesExitTwoWithUsage)
{
    struct Case {
        char const* label;
        std::vector<std::string> args;
        std::string mensagem;
    } cases[] = {
        { "no mode", {}, "escolha um modo" },
        { "two modes", { "-gerar-chave", "k", "-verificar", "d", "-chave", "x" }, "escolha um modo" },
        { "public key without the private key", { "-so-chave" }, "-so-chave precisa de -chave-privada" },
        { "verification without a key", { "-verificar", "d" }, "-verificar precisa de -chave" },
        { "unknown option", { "--publicar" }, "flag provided but not defined: -publicar" },
        { "switch with a value it can't take", { "-so-chave=talvez", "-chave-privada", "k" }, "invalid boolean value" },
        { "missing value", { "-gerar-chave" }, "flag needs an argument: -gerar-chave" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Resultado r = client_release(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.mensagem), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
    }
    Resultado h = client_release({ "-h" });
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.err.find("  -so-chave\n"), std::string::npos) << h.err;
}

TEST_F(ReleaseTool, VerificationNamesWhatIsWrong)
{
    struct Case {
        char const* label;
        std::function<void(Editora&)> estraga;
        std::string mensagem; // empty: the tree is sound
    } cases[] = {
        { "untouched", [](Editora&) {}, "" },
        { "same size, other content", [](Editora& t) { write_file(t.saida() / "data/x.pak", std::string(69999, 'x') + "y"); }, "data/x.pak: o conteúdo" },
        { "longer file", [](Editora& t) { write_file(t.saida() / "bin/game", "#!/bin/sh\necho jogo\n\n"); }, "bin/game: tem 21 bytes, o manifesto diz 20" },
        { "missing file", [](Editora& t) { fs::remove(t.saida() / "data/x.pak"); }, "data/x.pak: não está" },
        { "manifest with one more LF", [](Editora& t) { write_file(t.saida() / "manifest.json", read_file(t.saida() / "manifest.json") + "\n"); }, "assinatura" },
        { "signature with a blank inside", [](Editora& t) { std::string s = read_file(t.saida() / "manifest.sig"); s.insert(10, " "); write_file(t.saida() / "manifest.sig", s); }, "base64" },
        { "signed by another key",
            [](Editora& t) {
                Resultado g = client_release({ "-gerar-chave", (t.dir / "outra.pem").string() });
                fs::remove_all(t.saida());
                auto a = t.publicar();
                a[1] = (t.dir / "outra.pem").string();
                client_release(a);
            },
            "assinatura" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Editora t;
        t.prepara(this);
        Resultado p = client_release(t.publicar());
        ASSERT_EQ(p.status, 0) << p.err;
        c.estraga(t);
        Resultado r = client_release({ "-verificar", t.saida().string(), "-chave", t.chave_base64() });
        if (c.mensagem.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("confere"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.mensagem), std::string::npos) << r.err;
        }
    }
}

// The publisher's tool and the launcher's updater judge one signature text alike, since both call the
// one release check. The Unicode-padded rows are the ones the tool once refused with a check of its own.
TEST_F(ReleaseTool, ToolAndUpdaterJudgeTheSignatureAlike)
{
    Resultado p = client_release(publicar());
    ASSERT_EQ(p.status, 0) << p.err;
    std::string const json = read_file(saida() / "manifest.json");
    std::string const sig = read_file(saida() / "manifest.sig");
    ASSERT_TRUE(sig.ends_with("\n"));
    std::string const bare = sig.substr(0, sig.size() - 1);
    auto chave = cm::crypto::base64_decode(chave_base64());
    ASSERT_TRUE(chave);

    auto server = cm::test::HttpsServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    cm::update::Atualizador updater;
    updater.Base = (*server)->url("/release/");
    updater.Pasta = (dir / "jogo").string();
    updater.Chave = *chave;
    updater.Segmento = "linux-amd64";
    updater.Cliente = cm::net::make_client(cm::net::updater_client_settings());

    struct Case {
        char const* label;
        std::string sig;
        bool verifies;
    } const cases[] = {
        { "as published", sig, true },
        { "em space before, no-break space after", "\xE2\x80\x83" + bare + "\xC2\xA0", true },
        { "no-break space and ideographic space after the LF", sig + "\xC2\xA0\xE3\x80\x80", true },
        { "ASCII blanks around", " \t" + bare + "\r\n\n", true },
        { "em space inside", bare.substr(0, 40) + "\xE2\x80\x83" + bare.substr(40), false },
        { "zero-width space before", "\xE2\x80\x8B" + bare, false },
        { "padding removed", bare.substr(0, bare.size() - 2), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(saida() / "manifest.sig", c.sig);
        Resultado tool = client_release({ "-verificar", saida().string(), "-chave", chave_base64() });
        (*server)->route("/release/manifest.json", cm::test::Reply::text(json));
        (*server)->route("/release/manifest.sig", cm::test::Reply::text(c.sig));
        auto launcher = updater.Manifesto({});
        EXPECT_EQ(tool.status == 0, c.verifies) << tool.err;
        EXPECT_EQ(launcher.has_value(), c.verifies) << (launcher ? "" : launcher.error().text());
        if (!c.verifies) {
            EXPECT_NE(tool.err.find("manifest.sig"), std::string::npos) << tool.err;
            EXPECT_TRUE(launcher.error().same(cm::update::ErrAssinaturaInvalida())) << launcher.error().text();
        }
    }
}

}

namespace {

// A release tree signed with the workspace's key around a manifest document the test writes itself.
void assina_arvore(Editora const& t, fs::path const& destino, std::string const& json)
{
    auto seed = cm::release::le_chave_privada(t.chave().string());
    ASSERT_TRUE(seed.has_value()) << seed.error().text();
    write_file(destino / "manifest.json", json);
    write_file(destino / "manifest.sig", cm::crypto::base64_encode(*cm::crypto::ed25519_sign(*seed, cm::crypto::bytes_of(json))) + "\n");
}

std::string manifesto_de_um_arquivo(std::string const& extra)
{
    return "{\"versao\":\"1\",\"principal\":\"a\"" + extra + ",\"arquivos\":[{\"caminho\":\"a\",\"sha256\":\"" + sha256_hex("a")
        + "\",\"tamanho\":1}]}";
}

}

TEST_F(ReleaseTool, SequenceFollowsTheEarlierReleaseAndExpiryCountsFromPublishing)
{
    fs::path const anterior = dir / "anterior";
    struct Case {
        char const* label;
        std::string extra_anterior; // members of the earlier release; nullptr-like "-" for no earlier release
        std::vector<std::string> opcoes;
        std::optional<std::int64_t> sequencia; // nothing: the publishing time
        std::optional<std::chrono::seconds> validade;
    } const cases[] = {
        { "no earlier release", "-", {}, std::nullopt, std::nullopt },
        { "one more than the earlier", ",\"sequencia\":41", { "-anterior", anterior.string() }, 42, std::nullopt },
        { "earlier without a sequence", "", { "-anterior", anterior.string() }, std::nullopt, std::nullopt },
        { "earlier that has expired", ",\"sequencia\":7,\"expira\":\"2001-01-01T00:00:00Z\"", { "-anterior", anterior.string() }, 8, std::nullopt },
        { "thirty days", "-", { "-expira", "30d" }, std::nullopt, std::chrono::hours(24 * 30) },
        { "mixed units", "-", { "-expira", "1w2d3h4m5s" }, std::nullopt, std::chrono::seconds(9 * 86400 + 3 * 3600 + 4 * 60 + 5) },
        { "both", ",\"sequencia\":99", { "-anterior", anterior.string(), "-expira", "12h" }, 100, std::chrono::hours(12) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(saida());
        fs::remove_all(anterior);
        if (c.extra_anterior != "-")
            assina_arvore(*this, anterior, manifesto_de_um_arquivo(c.extra_anterior));
        auto args = publicar();
        args.insert(args.end(), c.opcoes.begin(), c.opcoes.end());
        std::int64_t const inicio = agora_em_segundos();
        Resultado r = client_release(args);
        std::int64_t const fim = agora_em_segundos();
        ASSERT_EQ(r.status, 0) << r.err;

        auto m = cm::update::decode_manifest(read_file(saida() / "manifest.json"));
        ASSERT_TRUE(m.has_value()) << m.error().text();
        ASSERT_TRUE(m->Sequencia.has_value());
        if (c.sequencia) {
            EXPECT_EQ(*m->Sequencia, *c.sequencia);
        } else {
            EXPECT_GE(*m->Sequencia, inicio);
            EXPECT_LE(*m->Sequencia, fim);
        }
        if (c.validade) {
            auto const expira = cm::parse_rfc3339(m->Expira);
            ASSERT_TRUE(expira.has_value()) << m->Expira;
            EXPECT_TRUE(m->Expira.ends_with("Z")) << m->Expira;
            EXPECT_GE(expira->time_since_epoch(), std::chrono::seconds(inicio) + *c.validade);
            EXPECT_LE(expira->time_since_epoch(), std::chrono::seconds(fim) + *c.validade);
            EXPECT_NE(r.out.find("válida até " + m->Expira), std::string::npos) << r.out;
        } else {
            EXPECT_TRUE(m->Expira.empty()) << m->Expira;
        }
        EXPECT_NE(r.out.find("sequência " + std::to_string(*m->Sequencia)), std::string::npos) << r.out;

        Resultado v = client_release({ "-verificar", saida().string(), "-chave", chave_base64() });
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_NE(v.out.find("sequência " + std::to_string(*m->Sequencia)), std::string::npos) << v.out;
    }
}

TEST_F(ReleaseTool, RefusesABadEarlierReleaseOrDurationAndWritesNothing)
{
    fs::path const anterior = dir / "anterior";
    struct Case {
        char const* label;
        std::function<void(Editora&)> prepara;
        std::vector<std::string> opcoes;
        int status;
        std::string mensagem;
    } const cases[] = {
        { "earlier release missing", [](Editora&) {}, { "-anterior", anterior.string() }, 1, "manifest.json" },
        { "earlier release of another key",
            [&](Editora& t) {
                Editora outra;
                outra.prepara();
                assina_arvore(outra, anterior, manifesto_de_um_arquivo(",\"sequencia\":3"));
                (void)t;
            },
            { "-anterior", anterior.string() }, 1, "não foi assinada com esta chave" },
        { "earlier release with a negative sequence", [&](Editora& t) { assina_arvore(t, anterior, manifesto_de_um_arquivo(",\"sequencia\":-3")); },
            { "-anterior", anterior.string() }, 1, "sequencia -3 negativa" },
        { "earlier release at the largest sequence",
            [&](Editora& t) { assina_arvore(t, anterior, manifesto_de_um_arquivo(",\"sequencia\":9223372036854775807")); },
            { "-anterior", anterior.string() }, 1, "maior sequência possível" },
        { "duration without unit", [](Editora&) {}, { "-expira", "30" }, 1, "duração \"30\" inválida" },
        { "unknown unit", [](Editora&) {}, { "-expira", "3y" }, 1, "duração \"3y\" inválida" },
        { "zero", [](Editora&) {}, { "-expira", "0d" }, 1, "inválida" },
        { "negative", [](Editora&) {}, { "-expira", "-1d" }, 1, "inválida" },
        { "empty", [](Editora&) {}, { "-expira", "" }, 1, "" },
        { "eleven years", [](Editora&) {}, { "-expira", "4100d" }, 1, "longa demais" },
        { "digits beyond 64 bits", [](Editora&) {}, { "-expira", "99999999999999999999999s" }, 1, "longa demais" },
        { "expiry when checking", [](Editora&) {}, { "-verificar", "x", "-chave", "y" }, 2, "escolha um modo" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(saida());
        fs::remove_all(anterior);
        c.prepara(*this);
        auto args = publicar();
        args.insert(args.end(), c.opcoes.begin(), c.opcoes.end());
        Resultado r = client_release(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.mensagem), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(saida())) << "nothing is written";
    }
}

TEST_F(ReleaseTool, VerificationJudgesSequenceAndExpiryAsTheLauncherDoes)
{
    struct Case {
        char const* label;
        std::string extra;
        std::string mensagem; // empty: the tree is sound
    } const cases[] = {
        { "no members", "", "" },
        { "future expiry with an offset", ",\"sequencia\":5,\"expira\":\"2999-01-01T00:00:00+03:00\"", "" },
        { "expired", ",\"sequencia\":5,\"expira\":\"2020-01-01T00:00:00Z\"", "manifesto invalido: expirou em 2020-01-01T00:00:00Z" },
        { "unreadable expiry", ",\"expira\":\"amanhã\"", "não é uma data RFC 3339" },
        { "quoted sequence", ",\"sequencia\":\"5\"", "campo \"sequencia\": esperado inteiro" },
        { "fractional sequence", ",\"sequencia\":5.5", "campo \"sequencia\": esperado inteiro" },
        { "negative sequence", ",\"sequencia\":-1", "sequencia -1 negativa" },
        { "number for expiry", ",\"expira\":1", "campo \"expira\": esperado texto" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(saida());
        assina_arvore(*this, saida(), manifesto_de_um_arquivo(c.extra));
        write_file(saida() / "a", "a");
        Resultado r = client_release({ "-verificar", saida().string(), "-chave", chave_base64() });
        if (c.mensagem.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.mensagem), std::string::npos) << r.err;
        }
    }
}

// A launcher built before `sequencia` and `expira` existed reads a release published now.
TEST_F(ReleaseTool, OlderLaunchersStillReadTheManifest)
{
    Resultado p = client_release([&] {
        auto a = publicar();
        a.insert(a.end(), { "-expira", "30d" });
        return a;
    }());
    ASSERT_EQ(p.status, 0) << p.err;
    std::string const json = read_file(saida() / "manifest.json");
    ASSERT_NE(json.find("\"sequencia\":"), std::string::npos) << json;
    ASSERT_NE(json.find("\"expira\":"), std::string::npos) << json;

    auto now = cm::update::decode_manifest(json);
    ASSERT_TRUE(now.has_value()) << now.error().text();
    auto older = decode_as_older_launcher(json);
    ASSERT_TRUE(older.ok) << json;
    EXPECT_EQ(older.versao, now->Versao);
    EXPECT_EQ(older.principal, now->Principal);
    ASSERT_EQ(older.arquivos.size(), now->Arquivos.size());
    for (std::size_t i = 0; i < older.arquivos.size(); ++i) {
        SCOPED_TRACE(older.arquivos[i].Caminho);
        EXPECT_EQ(older.arquivos[i].Caminho, now->Arquivos[i].Caminho);
        EXPECT_EQ(older.arquivos[i].SHA256, now->Arquivos[i].SHA256);
        EXPECT_EQ(older.arquivos[i].Tamanho, now->Arquivos[i].Tamanho);
    }
    EXPECT_TRUE(cm::update::valida(*now).has_value());

    // The reading is not blind: a wrong type in a member it knows is refused.
    EXPECT_FALSE(decode_as_older_launcher(R"({"versao": 1})").ok);
    EXPECT_FALSE(decode_as_older_launcher(R"({"arquivos": [{"tamanho": "1"}]})").ok);
}

// Mirrors are signed into the manifest as one more member; a release without them is written exactly
// as before, and launchers that predate the member read either alike.
TEST_F(ReleaseTool, SignsTheMirrorsIntoTheManifest)
{
    Resultado p = client_release([&] {
        auto a = publicar();
        a.insert(a.end(), { "-espelho", "https://a.example", "--espelho=https://b.example:8443/" });
        return a;
    }());
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find(", 2 espelhos"), std::string::npos) << p.out;
    std::string const json = read_file(saida() / "manifest.json");
    auto m = cm::update::decode_manifest(json);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Espelhos, (std::vector<std::string> { "https://a.example", "https://b.example:8443/" }));

    // The same record without mirrors gives the bytes of today's manifest: the member is all that is new.
    auto sem = *m;
    sem.Espelhos.clear();
    std::string const antes = cm::release::texto_do_manifesto(sem);
    EXPECT_EQ(antes.find("espelhos"), std::string::npos) << antes;
    std::string const membro = R"(,"espelhos":["https://a.example","https://b.example:8443/"])";
    std::string esperado = antes;
    esperado.insert(esperado.find(",\"arquivos\":"), membro);
    EXPECT_EQ(json, esperado);

    auto older = decode_as_older_launcher(json);
    ASSERT_TRUE(older.ok) << json;
    EXPECT_EQ(older.versao, m->Versao);
    EXPECT_EQ(older.arquivos.size(), m->Arquivos.size());

    Resultado v = client_release({ "-verificar", saida().string(), "-chave", chave_base64() });
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find(", 2 espelhos"), std::string::npos) << v.out;

    // Without -espelho the manifest has no such member at all.
    Editora t;
    t.prepara(this);
    Resultado q = client_release(t.publicar());
    ASSERT_EQ(q.status, 0) << q.err;
    std::string const plain = read_file(t.saida() / "manifest.json");
    EXPECT_EQ(plain.find("espelhos"), std::string::npos) << plain;
    EXPECT_EQ(q.out.find("espelhos"), std::string::npos) << q.out;
}

// A mirror the launcher would refuse is a malformed command line: nothing is written.
TEST_F(ReleaseTool, RefusesABadMirrorAndWritesNothing)
{
    struct Case {
        char const* label;
        std::vector<std::string> espelhos;
        std::string mensagem;
    } const cases[] = {
        { "plain HTTP", { "http://a.example" }, "espelho \"http://a.example\" não é uma origem HTTPS (https://host ou https://host:porta): não começa com https://" },
        { "a path", { "https://a.example/client/linux-amd64" }, "tem o caminho \"/client/linux-amd64\"" },
        { "a query", { "https://a.example?x" }, "tem consulta (?)" },
        { "user information", { "https://eu@a.example" }, "tem usuário ou senha" },
        { "empty", { "" }, "espelho \"\" não é uma origem HTTPS" },
        { "listed twice", { "https://a.example", "https://A.example:443" }, "espelho \"https://A.example:443\" listado duas vezes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Editora t;
        t.prepara(this);
        auto args = t.publicar();
        for (auto const& e : c.espelhos)
            args.insert(args.end(), { "-espelho", e });
        Resultado r = client_release(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.mensagem), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(t.saida()));
    }

    // Mirrors belong to a publication: with another mode they make two.
    Resultado r = client_release({ "-verificar", saida().string(), "-chave", chave_base64(), "-espelho", "https://a.example" });
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("escolha um modo"), std::string::npos) << r.err;

    // The library refuses them too, before anything is written.
    cm::release::Publicacao p { chave().string(), origem().string(), "1.0", "bin/game", saida().string(), "linux-amd64", std::nullopt, std::nullopt, {},
        { "https://a.example/x" } };
    auto pub = cm::release::publica(p);
    ASSERT_FALSE(pub.has_value());
    EXPECT_NE(pub.error().text().find("tem o caminho \"/x\""), std::string::npos) << pub.error().text();
    EXPECT_FALSE(fs::exists(saida()));
}

TEST(ReleaseToolDuration, UnitsAndLimits)
{
    struct Case {
        char const* texto;
        std::optional<std::int64_t> segundos;
    } const cases[] = {
        { "1s", 1 },
        { "90m", 5400 },
        { "12h", 43200 },
        { "30d", 2592000 },
        { "2w", 1209600 },
        { "1d12h", 129600 },
        { "3660d", 3660 * 86400 },
        { "3661d", std::nullopt },
        { "", std::nullopt },
        { "d", std::nullopt },
        { "1", std::nullopt },
        { "1dd", std::nullopt },
        { "1D", std::nullopt },
        { " 1d", std::nullopt },
        { "1.5h", std::nullopt },
        { "0s", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.texto);
        auto d = cm::release::le_duracao(c.texto);
        EXPECT_EQ(d.has_value(), c.segundos.has_value()) << (d ? "" : d.error().text());
        if (d && c.segundos) {
            EXPECT_EQ(d->count(), *c.segundos);
        }
    }
}

// Two releases share one chunk store: the second adds only the chunks around its edit, both check out
// against it, their delta documents list the large file with the manifest's digest, and the release
// trees themselves hold no store. A default publish keeps the store in the tree; --sem-delta writes
// exactly the release of old.
TEST_F(ReleaseTool, DeltaStoreGrowsByWhatChangedAndBothReleasesVerify)
{
    std::string const v1 = random_text(3 << 20, 1);
    std::string v2 = v1;
    v2.insert(1'500'000, "uma pequena mudança");
    write_file(origem() / "data/big.pak", v1);
    fs::path const store = dir / "store";
    fs::path const out1 = dir / "r1";
    fs::path const out2 = dir / "r2";
    auto publish = [&](fs::path const& out, std::vector<std::string> extra) {
        std::vector<std::string> args { "-chave-privada", chave().string(), "-pasta", origem().string(), "-versao", out.filename().string(),
            "-principal", "bin/game", "-saida", out.string(), "-rapido", "-segmento", "linux-amd64" };
        args.insert(args.end(), extra.begin(), extra.end());
        return client_release(args);
    };
    auto verify = [&](fs::path const& out, std::vector<std::string> extra) {
        std::vector<std::string> args { "-verificar", out.string(), "-chave", chave_base64() };
        args.insert(args.end(), extra.begin(), extra.end());
        return client_release(args);
    };

    Resultado p1 = publish(out1, { "-pedacos", store.string() });
    ASSERT_EQ(p1.status, 0) << p1.err;
    auto const chunks1 = files_with_extension(store, ".zst");
    EXPECT_GE(chunks1.size(), 30u);
    // The chunks already stored are neither compressed again nor rewritten: they keep a time set in
    // the past, and the compressed bytes reported are those of the new chunks alone.
    auto const past = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (auto const& chunk : chunks1)
        fs::last_write_time(chunk, past);
    write_file(origem() / "data/big.pak", v2);
    Resultado p2 = publish(out2, { "-pedacos", store.string(), "-anterior", out1.string() });
    ASSERT_EQ(p2.status, 0) << p2.err;
    std::size_t const added = files_with_extension(store, ".zst").size() - chunks1.size();
    EXPECT_GE(added, 1u);
    EXPECT_LE(added, 3u) << p2.out;
    std::uintmax_t added_bytes = 0;
    for (auto const& chunk : files_with_extension(store, ".zst")) {
        if (std::ranges::find(chunks1, chunk) == chunks1.end())
            added_bytes += fs::file_size(chunk);
        else
            EXPECT_EQ(fs::last_write_time(chunk), past) << chunk;
    }
    EXPECT_NE(p2.out.find(std::to_string(added) + " pedaços novos (" + std::to_string(added_bytes) + " bytes comprimidos)"), std::string::npos)
        << p2.out;
    EXPECT_EQ(files_with_extension(store, ".indice").size(), 2u);

    for (auto const& [out, content] : { std::pair { out1, &v1 }, std::pair { out2, static_cast<std::string const*>(&v2) } }) {
        SCOPED_TRACE(out.filename().string());
        EXPECT_FALSE(fs::exists(out / "pedacos"));
        Resultado v = verify(out, { "-pedacos", store.string() });
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_NE(v.out.find("delta confere: assinatura, 1 arquivos em pedaços"), std::string::npos) << v.out;
        auto const doc = nlohmann::json::parse(read_file(out / "delta.json"));
        ASSERT_EQ(doc["arquivos"].size(), 1u);
        EXPECT_EQ(doc["arquivos"][0]["caminho"], "data/big.pak");
        EXPECT_EQ(doc["arquivos"][0]["sha256"], sha256_hex(*content));
        EXPECT_EQ(doc["arquivos"][0]["pedacos"], nlohmann::json::parse(R"({"minimo":16384,"medio":65536,"maximo":262144,"corte":"limiar"})"));
        // Without the shared store the chunks are not found.
        EXPECT_EQ(verify(out, {}).status, 1);
    }

    // The default store sits in the release tree; --sem-delta leaves only the manifest and the files.
    fs::path const own = dir / "own";
    ASSERT_EQ(publish(own, {}).status, 0);
    EXPECT_GE(files_with_extension(own / "pedacos", ".zst").size(), 30u);
    EXPECT_EQ(verify(own, {}).status, 0);
    fs::path const plain = dir / "plain";
    Resultado sem = client_release({ "-chave-privada", chave().string(), "-pasta", origem().string(), "-versao", "p", "-principal", "bin/game",
        "-saida", plain.string(), "-sem-delta", "-segmento", "linux-amd64" });
    ASSERT_EQ(sem.status, 0) << sem.err;
    auto const files = tree(plain);
    std::vector<std::string> names;
    for (auto const& [name, _] : files)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string> { "bin/game", "data/big.pak", "data/x.pak", "manifest.json", "manifest.sig" }));
    EXPECT_EQ(client_release({ "-chave-privada", chave().string(), "-pasta", origem().string(), "-versao", "p", "-principal", "bin/game",
                                 "-saida", (dir / "bad").string(), "-sem-delta", "-rapido", "-segmento", "linux-amd64" })
                  .status,
        2);
}

// An archive renamed, and part of it moved to a new one: delta.json names, for each new file, the files
// of the release and of the one before it (given by -anterior) that hold a good share of its chunks,
// so that an updater reads them; a file's own old path is never one. An earlier release whose delta
// document does not check stops the publish.
TEST_F(ReleaseTool, DeltaNamesTheFilesWhereANewFilesChunksLie)
{
    std::string const old_archive = random_text(3 << 20, 7);
    write_file(origem() / "data/big.pak", old_archive);
    fs::path const store = dir / "store";
    auto publish = [&](fs::path const& out, std::vector<std::string> extra) {
        std::vector<std::string> args { "-chave-privada", chave().string(), "-pasta", origem().string(), "-versao", out.filename().string(),
            "-principal", "bin/game", "-saida", out.string(), "-rapido", "-pedacos", store.string(), "-segmento", "linux-amd64" };
        args.insert(args.end(), extra.begin(), extra.end());
        return client_release(args);
    };
    auto sources_of = [&](fs::path const& out) {
        std::map<std::string, std::set<std::string>> out_sources;
        auto const doc = nlohmann::json::parse(read_file(out / "delta.json"));
        for (auto const& f : doc["arquivos"])
            out_sources[f["caminho"]] = f.value("fontes", std::set<std::string> {});
        return out_sources;
    };
    Resultado p1 = publish(dir / "r1", {});
    ASSERT_EQ(p1.status, 0) << p1.err;
    EXPECT_EQ(sources_of(dir / "r1"), (std::map<std::string, std::set<std::string>> { { "data/big.pak", {} } }));

    fs::remove(origem() / "data/big.pak");
    std::string renamed = old_archive;
    renamed.replace(100'000, 5000, random_text(5000, 8));
    write_file(origem() / "data/renamed.pak", renamed);
    write_file(origem() / "data/part.pak", random_text(1 << 20, 9) + old_archive.substr(2 << 20));
    Resultado p2 = publish(dir / "r2", { "-anterior", (dir / "r1").string() });
    ASSERT_EQ(p2.status, 0) << p2.err;
    EXPECT_EQ(sources_of(dir / "r2"), (std::map<std::string, std::set<std::string>> {
                                          { "data/renamed.pak", { "data/big.pak", "data/part.pak" } },
                                          { "data/part.pak", { "data/big.pak", "data/renamed.pak" } },
                                      }));
    Resultado v = client_release({ "-verificar", (dir / "r2").string(), "-chave", chave_base64(), "-pedacos", store.string() });
    EXPECT_EQ(v.status, 0) << v.err << v.out;

    // Without -anterior only the release's own files are named.
    Resultado p3 = publish(dir / "r3", {});
    ASSERT_EQ(p3.status, 0) << p3.err;
    EXPECT_EQ(sources_of(dir / "r3"), (std::map<std::string, std::set<std::string>> {
                                          { "data/renamed.pak", { "data/part.pak" } },
                                          { "data/part.pak", { "data/renamed.pak" } },
                                      }));

    fs::copy_file(dir / "r1/manifest.sig", dir / "r1/delta.sig", fs::copy_options::overwrite_existing);
    Resultado p4 = publish(dir / "r4", { "-anterior", (dir / "r1").string() });
    EXPECT_EQ(p4.status, 1);
    EXPECT_NE(p4.err.find("delta.json da release anterior"), std::string::npos) << p4.err;
    EXPECT_FALSE(fs::exists(dir / "r4"));
}

// Every fault of a delta store is named by --verificar, and fails it.
TEST_F(ReleaseTool, DeltaVerificationNamesWhatIsWrong)
{
    struct Case {
        char const* label;
        std::function<void(fs::path const&)> damage;
        std::string message; // empty: the tree is sound
    } cases[] = {
        { "untouched", [](fs::path const&) {}, "" },
        { "chunk with other content of its length",
            [](fs::path const& out) {
                auto const index = read_file(files_with_extension(out / "pedacos", ".indice").at(0));
                auto const entries = cm::delta::decode_index(cm::crypto::bytes_of(index), 262144, 2 << 20);
                ASSERT_TRUE(entries.has_value());
                auto const& e = entries->at(3);
                auto const frame = cm::delta::zstd_compress(cm::crypto::bytes_of(random_text(e.length, 99)), 3);
                ASSERT_TRUE(frame.has_value());
                write_file(out / "pedacos" / cm::delta::chunk_store_path(cm::crypto::hex_encode(e.sha256)),
                    std::string(frame->begin(), frame->end()));
            },
            "não confere com o seu nome" },
        { "chunk that is not zstd, of the frame's size",
            [](fs::path const& out) {
                auto const chunk = files_with_extension(out / "pedacos", ".zst").at(4);
                write_file(chunk, std::string(fs::file_size(chunk), 'x'));
            },
            "inválido" },
        { "missing chunk", [](fs::path const& out) { fs::remove(files_with_extension(out / "pedacos", ".zst").at(5)); }, "ilegível" },
        { "chunk whose frame is longer than the index says",
            [](fs::path const& out) {
                auto const chunk = files_with_extension(out / "pedacos", ".zst").at(6);
                write_file(chunk, read_file(chunk) + "x");
            },
            "o índice diz" },
        { "index with one byte changed",
            [](fs::path const& out) {
                auto const index = files_with_extension(out / "pedacos", ".indice").at(0);
                std::string bytes = read_file(index);
                bytes[20] ^= 1;
                write_file(index, bytes);
            },
            "o índice não confere" },
        { "missing index", [](fs::path const& out) { fs::remove(files_with_extension(out / "pedacos", ".indice").at(0)); }, "índice ilegível" },
        { "delta.json with one more LF", [](fs::path const& out) { write_file(out / "delta.json", read_file(out / "delta.json") + "\n"); },
            "a assinatura de delta.json não confere" },
        { "delta.sig missing", [](fs::path const& out) { fs::remove(out / "delta.sig"); }, "delta.sig" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Editora t;
        t.prepara(this);
        write_file(t.origem() / "data/big.pak", random_text(2 << 20, 2));
        auto args = t.publicar();
        args.push_back("-rapido");
        Resultado p = client_release(args);
        ASSERT_EQ(p.status, 0) << p.err;
        c.damage(t.saida());
        Resultado r = client_release({ "-verificar", t.saida().string(), "-chave", t.chave_base64() });
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("delta confere"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}
