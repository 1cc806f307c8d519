// The publisher's tools against real nginx: a release published by client-release, served with the
// configuration from deploy/nginx/, and brought down by the headless updater over TLS 1.3.

#include "client-release/keys.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "delta/index.h"
#include "crypto/sha256.h"
#include "crypto/hex.h"
#include "net/client.h"
#include "net/flow.h"
#include "update/release_check.h"
#include "update/update.h"
#include "tools/run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using cm::test::files_with_extension;
using cm::test::random_text;
using cm::test::read_file;
using cm::test::Resultado;
using cm::test::TempDir;
using cm::test::tree;
using cm::test::write_file;

constexpr char k_texto_verificacao[] = "A atualização publicada não passou na verificação de segurança. Tente mais tarde.";

// The folder's record of the sequence of the release published in `tree`, as the updater writes it.
std::string sequencia_publicada(std::filesystem::path const& tree)
{
    auto const manifest = nlohmann::json::parse(cm::test::read_file(tree / "manifest.json"));
    return std::to_string(manifest.at("sequencia").get<std::int64_t>()) + "\n";
}
// What a game folder holds once the release published in `tree` is installed from `arquivos`: those
// files, "versao.txt" with `versao`, the lock file and the records of the release's sequence and
// segment; the verified-state record is left out, as its content is the folder's own.
std::map<std::string, std::string> pasta_instalada(std::map<std::string, std::string> arquivos, std::string const& versao, std::filesystem::path const& tree)
{
    arquivos["versao.txt"] = versao;
    arquivos["atualizacao.trava"] = "";
    arquivos["atualizacao.sequencia"] = sequencia_publicada(tree);
    arquivos["atualizacao.segmento"] = "linux-amd64\n";
    return arquivos;
}
constexpr char k_texto_corrompido[] = "Um arquivo da atualização chegou corrompido mais de uma vez. Tente mais tarde.";
constexpr char k_texto_conexao[] = "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.";

std::vector<nlohmann::json> linhas_json(std::string const& out)
{
    std::vector<nlohmann::json> linhas;
    std::istringstream in(out);
    for (std::string linha; std::getline(in, linha);)
        linhas.push_back(nlohmann::json::parse(linha));
    return linhas;
}

// A published release and a throw-away nginx that serves it at /client/linux-amd64/.
class ReleaseNoNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        Resultado k = cm::test::run(CM_CLIENT_RELEASE, { "-gerar-chave", (dir / "release.pem").string() });
        ASSERT_EQ(k.status, 0) << k.err;
        chave = k.out.substr(0, 44);
        write_file(origem() / "bin/game", "#!/bin/sh\necho jogo\n");
        write_file(origem() / "data/grande.pak", random_text(3 * 1024 * 1024 + 17, 1));
        write_file(origem() / "data/texto.json", std::string(20000, '{'));
        write_file(origem() / "vazio", "");
        write_file(origem() / "música/faixa 1#.ogg", random_text(5000, 2));
        Resultado p = cm::test::run(CM_CLIENT_RELEASE, { "-chave-privada", (dir / "release.pem").string(), "-pasta", origem().string(), "-versao", "2.0", "-principal", "bin/game", "-saida", release().string(), "-segmento", "linux-amd64" });
        ASSERT_EQ(p.status, 0) << p.err;
        inicia_nginx(release());
    }

    void TearDown() override { para_nginx(); }

    void inicia_nginx(fs::path const& raiz, std::map<std::string, std::string> env = {})
    {
        Resultado n = cm::test::run("/bin/bash", { CM_NGINX_SH, "start", (dir / "nginx").string(), raiz.string() }, env);
        ASSERT_EQ(n.status, 0) << n.err;
        origin = n.out.substr(0, n.out.find('\n'));
        nginx_rodando = true;
    }

    void para_nginx()
    {
        if (nginx_rodando)
            cm::test::run("/bin/bash", { CM_NGINX_SH, "stop", (dir / "nginx").string() });
        nginx_rodando = false;
    }

    Resultado atualiza(std::vector<std::string> args, std::map<std::string, std::string> env = {}, char const* programa = CM_CINDERMARK_UPDATE)
    {
        env["SSL_CERT_FILE"] = (dir / "nginx/ca.pem").string();
        for (char const* proxy : { "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "VESPRA_SERVIDOR" })
            if (!env.contains(proxy))
                env[proxy] = "";
        return cm::test::run(programa, args, env);
    }

    std::map<std::string, std::string> conteudo_da_origem() { return tree(origem()); }

    fs::path origem() const { return dir / "src"; }
    fs::path release() const { return dir / "release"; }
    fs::path jogo() const { return dir / "jogo"; }

    TempDir dir;
    std::string chave;
    std::string origin;
    bool nginx_rodando = false;
};

void espera_erro(Resultado const& r, int status, std::string const& causa, std::string const& texto, std::string const& erro)
{
    EXPECT_EQ(r.status, status) << r.out << r.err;
    auto linhas = linhas_json(r.out);
    ASSERT_FALSE(linhas.empty());
    auto const& ultima = linhas.back();
    EXPECT_EQ(ultima["fase"], "erro");
    EXPECT_EQ(ultima["causa"], causa);
    EXPECT_EQ(ultima["texto"], texto);
    EXPECT_EQ(ultima["feito"], 0);
    EXPECT_EQ(ultima["total"], 0);
    EXPECT_NE(ultima["erro"].get<std::string>().find(erro), std::string::npos) << ultima.dump();
}

TEST_F(ReleaseNoNginx, BringsFoldersUpToDateAndLeavesOtherFilesAlone)
{
    auto const origem_arquivos = conteudo_da_origem();
    std::int64_t total = 0;
    for (auto const& [_, c] : origem_arquivos)
        total += static_cast<std::int64_t>(c.size());

    // An empty (missing) folder gets every file.
    Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto linhas = linhas_json(r.out);
    ASSERT_GE(linhas.size(), 3u);
    EXPECT_EQ(linhas.front(), nlohmann::json::parse(R"({"fase":"verificando","texto":"Procurando atualizações…","feito":0,"total":0})"));
    std::int64_t anterior = 0;
    for (std::size_t i = 1; i + 1 < linhas.size(); ++i) {
        SCOPED_TRACE(linhas[i].dump());
        EXPECT_EQ(linhas[i]["fase"], "baixando");
        EXPECT_EQ(linhas[i]["texto"], "Baixando versão 2.0…");
        EXPECT_EQ(linhas[i]["total"], total);
        EXPECT_GT(linhas[i]["feito"].get<std::int64_t>(), anterior);
        anterior = linhas[i]["feito"].get<std::int64_t>();
    }
    EXPECT_EQ(linhas.back(), (nlohmann::json { { "fase", "pronto" }, { "texto", "Tudo pronto · versão 2.0" }, { "feito", total }, { "total", total } }));
    auto esperado = pasta_instalada(origem_arquivos, "2.0\n", release());
    // The verified-state record: its content (times, identities) is the folder's own.
    auto const sem_registro = [&] {
        auto t = tree(jogo());
        EXPECT_TRUE(t["atualizacao.estado"].starts_with("cindermark-estado 1\n"));
        t.erase("atualizacao.estado");
        return t;
    };
    EXPECT_EQ(sem_registro(), esperado);

    // One changed file (same size) and one extra: only the changed one comes down.
    std::string texto = origem_arquivos.at("data/texto.json");
    texto[100] = '}';
    write_file(jogo() / "data/texto.json", texto);
    write_file(jogo() / "saves/slot1", "progresso do jogador");
    write_file(jogo() / "versao.txt", "1.9\n");
    r = atualiza({ "-servidor=" + origin, "-pasta=" + jogo().string(), "-chave=" + chave, "-json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    linhas = linhas_json(r.out);
    EXPECT_EQ(linhas.back()["fase"], "pronto");
    EXPECT_EQ(linhas.back()["total"], 20000);
    esperado["saves/slot1"] = "progresso do jogador";
    EXPECT_EQ(sem_registro(), esperado);

    // Nothing pending; the origin comes from the environment this time.
    r = atualiza({ "--pasta", jogo().string(), "--chave", chave, "--json" }, { { "VESPRA_SERVIDOR", origin } });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    linhas = linhas_json(r.out);
    ASSERT_EQ(linhas.size(), 2u) << r.out;
    EXPECT_EQ(linhas[1], nlohmann::json::parse(R"({"fase":"pronto","texto":"Tudo pronto · versão 2.0","feito":0,"total":0})"));
    EXPECT_EQ(sem_registro(), esperado);

    // Bytes changed in place, with the file's size and time kept, go unseen by a run that trusts the
    // record; --verificar reads every file and brings the right one down again.
    auto const antigo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(jogo() / "data/texto.json", antigo);
    ASSERT_EQ(atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave }).status, 0);
    std::string adulterado = origem_arquivos.at("data/texto.json");
    adulterado[7] = '#';
    {
        std::fstream f(jogo() / "data/texto.json", std::ios::binary | std::ios::in | std::ios::out);
        f.write(adulterado.data(), static_cast<std::streamsize>(adulterado.size()));
    }
    std::filesystem::last_write_time(jogo() / "data/texto.json", antigo);
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(linhas_json(r.out).back()["total"], 0);
    EXPECT_EQ(tree(jogo())["data/texto.json"], adulterado);
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json", "--verificar" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(linhas_json(r.out).back()["total"], 20000);
    EXPECT_EQ(sem_registro(), esperado);

    // Without --json the notices are plain lines on standard error.
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Procurando atualizações…\nTudo pronto · versão 2.0\n");

    // The notices speak the system's language: the messages' locale first, then LANG.
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave }, { { "LANG", "pt_BR.UTF-8" }, { "LC_MESSAGES", "es_MX.UTF-8" } });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Buscando actualizaciones…\nTodo listo · versión 2.0\n");
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave }, { { "LANG", "en_GB.UTF-8" } });
    EXPECT_EQ(r.err, "Looking for updates…\nAll set · version 2.0\n");

    // The publisher's offline check agrees with the served tree.
    Resultado v = cm::test::run(CM_CLIENT_RELEASE, { "-verificar", release().string(), "-chave", chave });
    EXPECT_EQ(v.status, 0) << v.err;
}

// One request of nginx's access log (the "combined" format).
struct Pedido {
    std::string caminho;
    int status = 0;
    std::int64_t bytes = 0;
};

std::vector<Pedido> pedidos(fs::path const& log_path)
{
    std::ifstream log(log_path);
    std::regex const linha(R"rx("GET (\S+) HTTP/1\.1" (\d{3}) (\d+))rx");
    std::vector<Pedido> out;
    for (std::string l; std::getline(log, l);) {
        std::smatch m;
        if (std::regex_search(l, m, linha))
            out.push_back({ m[1], std::stoi(m[2]), std::stoll(m[3]) });
    }
    return out;
}

// An update from the installed release to one that changed a few places of the large file fetches
// the delta documents, the index and the chunks around the edits, never the file itself; the bytes
// nginx sent say so. A delta that is damaged in any way (its signature, the index, the chunks) falls
// back to the whole file, and the run still ends with the new release in place.
TEST_F(ReleaseNoNginx, DeltaUpdateFetchesWhatChangedAndFallsBackToWholeFiles)
{
    Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::path const instalado = dir / "instalado";
    fs::copy(jogo(), instalado, fs::copy_options::recursive);

    std::string grande = read_file(origem() / "data/grande.pak");
    grande.insert(1'000'000, random_text(3000, 9));
    grande.replace(2'500'000, 100, std::string(100, 'z'));
    write_file(origem() / "data/grande.pak", grande);
    fs::path const release2 = dir / "release2";
    Resultado p = cm::test::run(CM_CLIENT_RELEASE, { "-chave-privada", (dir / "release.pem").string(), "-pasta", origem().string(), "-versao", "2.1", "-principal", "bin/game", "-saida", release2.string(), "-anterior", release().string(), "-rapido", "-sem-remendos", "-segmento", "linux-amd64" });
    ASSERT_EQ(p.status, 0) << p.err;
    fs::path const intacta = dir / "release2-intacta";
    fs::copy(release2, intacta, fs::copy_options::recursive);
    para_nginx();
    inicia_nginx(release2, { { "CM_NGINX_ACCESS_LOG", "1" } });
    fs::path const log = dir / "nginx/access.log";

    auto esperado = pasta_instalada(conteudo_da_origem(), "2.1\n", release2);
    // The verified-state record: its content (times, identities) is the folder's own.
    auto const sem_registro = [&] {
        auto t = tree(jogo());
        EXPECT_TRUE(t["atualizacao.estado"].starts_with("cindermark-estado 1\n"));
        t.erase("atualizacao.estado");
        return t;
    };

    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sem_registro(), esperado);
    std::int64_t pedacos = 0;
    std::int64_t quadros = 0;
    bool documentos = false;
    for (auto const& q : pedidos(log)) {
        SCOPED_TRACE(q.caminho);
        EXPECT_EQ(q.status, 200);
        EXPECT_NE(q.caminho, "/client/linux-amd64/data/grande.pak");
        if (q.caminho.starts_with("/client/linux-amd64/pedacos/"))
            pedacos += q.bytes;
        if (q.caminho.starts_with("/client/linux-amd64/pedacos/") && q.caminho.ends_with(".zst"))
            quadros += q.bytes;
        documentos |= q.caminho == "/client/linux-amd64/delta.json";
    }
    EXPECT_TRUE(documentos);
    // The edits touch three or four chunks of about 64 KiB, and the index is 40 bytes a chunk.
    EXPECT_GT(quadros, 0);
    EXPECT_LT(pedacos, 600'000) << "of " << grande.size();
    // The progress counts the chunk frames that crossed the network, byte for byte: the total from the
    // start, and the figure at the end.
    auto linhas = linhas_json(r.out);
    ASSERT_GE(linhas.size(), 2u);
    bool baixando = false;
    for (auto const& l : linhas) {
        if (l["fase"] != "baixando")
            continue;
        baixando = true;
        EXPECT_EQ(l["total"].get<std::int64_t>(), quadros) << l.dump();
    }
    EXPECT_TRUE(baixando) << r.out;
    EXPECT_EQ(linhas.back()["fase"], "pronto") << r.out;
    EXPECT_EQ(linhas.back()["feito"].get<std::int64_t>(), quadros) << r.out;
    EXPECT_EQ(linhas.back()["total"].get<std::int64_t>(), quadros) << r.out;

    struct Caso {
        char const* nome;
        std::function<void()> estraga;
        char const* linha; // what the log says
    } casos[] = {
        { "delta.sig of another document", [&] { fs::copy_file(release2 / "manifest.sig", release2 / "delta.sig", fs::copy_options::overwrite_existing); },
            "delta.json recusado" },
        { "no delta.json", [&] { fs::remove(release2 / "delta.json"); }, "delta.json: " },
        { "index with one byte changed",
            [&] {
                for (auto const& f : files_with_extension(release2 / "pedacos", ".indice")) {
                    std::string bytes = read_file(f);
                    bytes[30] ^= 1;
                    write_file(f, bytes);
                }
            },
            "delta indisponível" },
        { "chunks that are not zstd",
            [&] {
                for (auto const& f : files_with_extension(release2 / "pedacos", ".zst"))
                    write_file(f, "lixo");
            },
            "delta falhou" },
        { "chunks missing",
            [&] {
                for (auto const& f : files_with_extension(release2 / "pedacos", ".zst"))
                    fs::remove(f);
            },
            "delta falhou" },
    };
    for (auto const& c : casos) {
        SCOPED_TRACE(c.nome);
        fs::remove_all(release2 / "pedacos");
        fs::copy(intacta, release2, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        c.estraga();
        fs::remove_all(jogo());
        fs::copy(instalado, jogo(), fs::copy_options::recursive);
        fs::resize_file(log, 0);
        r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(sem_registro(), esperado);
        EXPECT_NE(r.err.find(c.linha), std::string::npos) << r.err;
        bool inteiro = false;
        for (auto const& q : pedidos(log))
            inteiro |= q.caminho == "/client/linux-amd64/data/grande.pak" && q.status == 200 && q.bytes == static_cast<std::int64_t>(grande.size());
        EXPECT_TRUE(inteiro);
    }
}

// A player one release behind gets the large file's patch from its copy on disk: no chunk and no
// request for the file itself, and the progress counts the patch's bytes. Every refusal of the patch
// (its bytes, its size, a patch listed for another copy, a copy the player changed) falls back to the
// chunks, and the run still ends with the new release in place.
TEST_F(ReleaseNoNginx, PatchUpdateFetchesThePatchAndFallsBackToChunks)
{
    Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::path const instalado = dir / "instalado";
    fs::copy(jogo(), instalado, fs::copy_options::recursive);

    std::string grande = read_file(origem() / "data/grande.pak");
    grande.insert(1'000'000, random_text(3000, 9));
    grande.erase(2'000'000, 5000);
    grande.replace(2'500'000, 100, std::string(100, 'z'));
    write_file(origem() / "data/grande.pak", grande);
    fs::path const release2 = dir / "release2";
    Resultado p = cm::test::run(CM_CLIENT_RELEASE, { "-chave-privada", (dir / "release.pem").string(), "-pasta", origem().string(), "-versao", "2.1", "-principal", "bin/game", "-saida", release2.string(), "-anterior", release().string(), "-rapido", "-segmento", "linux-amd64" });
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("remendos: 1 das releases anteriores"), std::string::npos) << p.out;
    auto const doc = nlohmann::json::parse(read_file(release2 / "delta.json"));
    auto const& remendo = doc.at("arquivos").at(0).at("remendos").at(0);
    std::int64_t const tamanho_remendo = remendo.at("tamanho").get<std::int64_t>();
    EXPECT_LT(tamanho_remendo, 8'200) << "the edits add 3,100 new bytes";
    Resultado v = cm::test::run(CM_CLIENT_RELEASE, { "-verificar", release2.string(), "-chave", chave });
    EXPECT_EQ(v.status, 0) << v.err;
    fs::path const intacta = dir / "release2-intacta";
    fs::copy(release2, intacta, fs::copy_options::recursive);
    para_nginx();
    inicia_nginx(release2, { { "CM_NGINX_ACCESS_LOG", "1" } });
    fs::path const log = dir / "nginx/access.log";
    auto const esperado = pasta_instalada(conteudo_da_origem(), "2.1\n", release2);
    auto const sem_registro = [&] {
        auto t = tree(jogo());
        t.erase("atualizacao.estado");
        return t;
    };
    struct Contagem {
        std::int64_t remendo = 0;
        std::int64_t pedacos = 0;
        bool inteiro = false;
    };
    auto const conta = [&] {
        Contagem c;
        for (auto const& q : pedidos(log)) {
            EXPECT_EQ(q.status, 200) << q.caminho;
            if (q.caminho.ends_with(".remendo"))
                c.remendo += q.bytes;
            if (q.caminho.ends_with(".zst"))
                c.pedacos += q.bytes;
            c.inteiro |= q.caminho == "/client/linux-amd64/data/grande.pak";
        }
        return c;
    };

    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sem_registro(), esperado);
    auto const c = conta();
    EXPECT_EQ(c.remendo, tamanho_remendo);
    EXPECT_EQ(c.pedacos, 0);
    EXPECT_FALSE(c.inteiro);
    auto const linhas = linhas_json(r.out);
    ASSERT_FALSE(linhas.empty());
    EXPECT_EQ(linhas.back()["fase"], "pronto") << r.out;
    EXPECT_EQ(linhas.back()["feito"].get<std::int64_t>(), tamanho_remendo) << r.out;
    EXPECT_EQ(linhas.back()["total"].get<std::int64_t>(), tamanho_remendo) << r.out;
    for (auto const& nome : fs::directory_iterator(jogo() / "data"))
        EXPECT_EQ(nome.path().string().find(".baixando"), std::string::npos) << nome.path();

    // delta.json changed by the test, signed again with the release key.
    auto const seed = cm::release::le_chave_privada((dir / "release.pem").string());
    ASSERT_TRUE(seed.has_value());
    auto const assina = [&](std::function<void(nlohmann::json&)> const& muda) {
        auto d = nlohmann::json::parse(read_file(release2 / "delta.json"));
        muda(d);
        std::string const json = d.dump();
        write_file(release2 / "delta.json", json);
        write_file(release2 / "delta.sig", cm::crypto::base64_encode(*cm::crypto::ed25519_sign(*seed, cm::crypto::bytes_of(json))) + "\n");
    };
    auto const remendos = [&] { return files_with_extension(release2 / "pedacos", ".remendo"); };
    struct Caso {
        char const* nome;
        std::function<void()> estraga;
        char const* linha; // what the log says
    } casos[] = {
        { "a patch byte changed",
            [&] {
                for (auto const& f : remendos()) {
                    std::string bytes = read_file(f);
                    bytes[bytes.size() / 2] ^= 1;
                    write_file(f, bytes);
                }
            },
            "remendo falhou" },
        { "a truncated patch",
            [&] {
                for (auto const& f : remendos())
                    fs::resize_file(f, fs::file_size(f) - 1);
            },
            "remendo falhou" },
        { "a patch of another size than listed",
            [&] { assina([](nlohmann::json& d) { d["arquivos"][0]["remendos"][0]["tamanho"] = d["arquivos"][0]["remendos"][0]["tamanho"].get<std::int64_t>() + 1; }); },
            "remendo falhou" },
        { "a patch listed for another old digest", [&] { assina([](nlohmann::json& d) { d["arquivos"][0]["remendos"][0]["de"] = std::string(64, 'a'); }); },
            "nenhum remendo parte da cópia no disco" },
        { "a patch that gives another file",
            [&] {
                // A changed byte, listed under the patch's new digest: the transfer's checks pass, and
                // applying it refuses it or gives another file.
                for (auto const& f : remendos()) {
                    std::string bytes = read_file(f);
                    bytes[bytes.size() - 3] ^= 1;
                    write_file(f, bytes);
                    std::string const sha = cm::crypto::hex_encode(*cm::crypto::sha256(cm::crypto::bytes_of(bytes)));
                    write_file(release2 / "pedacos" / cm::delta::patch_store_path(sha), bytes);
                    assina([&](nlohmann::json& d) { d["arquivos"][0]["remendos"][0]["sha256"] = sha; });
                }
            },
            "remendo falhou" },
        { "a copy the player changed", [&] {}, "nenhum remendo parte da cópia no disco" },
    };
    for (auto const& caso : casos) {
        SCOPED_TRACE(caso.nome);
        fs::remove_all(release2 / "pedacos");
        fs::copy(intacta, release2, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        caso.estraga();
        fs::remove_all(jogo());
        fs::copy(instalado, jogo(), fs::copy_options::recursive);
        if (std::string(caso.nome) == "a copy the player changed") {
            std::string copia = read_file(jogo() / "data/grande.pak");
            copia[10] ^= 1;
            write_file(jogo() / "data/grande.pak", copia);
        }
        fs::resize_file(log, 0);
        r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(sem_registro(), esperado);
        EXPECT_NE(r.err.find(caso.linha), std::string::npos) << r.err;
        auto const depois = conta();
        EXPECT_GT(depois.pedacos, 0);
        EXPECT_FALSE(depois.inteiro);
        for (auto const& nome : fs::directory_iterator(jogo() / "data"))
            EXPECT_EQ(nome.path().string().find(".baixando"), std::string::npos) << nome.path();
    }
}

// A release that renames the large archive, with a small edit: the player's folder holds the old
// name, which delta.json names as a source of the new one, so the update fetches the chunks around the
// edit and never the new archive; the old name is gone afterwards.
TEST_F(ReleaseNoNginx, ARenamedArchiveComesFromTheOldOneInTheFolder)
{
    Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave });
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string novo = read_file(origem() / "data/grande.pak");
    novo.replace(1'200'000, 2000, random_text(2000, 11));
    fs::remove(origem() / "data/grande.pak");
    write_file(origem() / "data/mundo.pak", novo);
    fs::path const release2 = dir / "release2";
    Resultado p = cm::test::run(CM_CLIENT_RELEASE, { "-chave-privada", (dir / "release.pem").string(), "-pasta", origem().string(), "-versao", "2.1", "-principal", "bin/game", "-saida", release2.string(), "-anterior", release().string(), "-rapido", "-segmento", "linux-amd64" });
    ASSERT_EQ(p.status, 0) << p.err;
    para_nginx();
    inicia_nginx(release2, { { "CM_NGINX_ACCESS_LOG", "1" } });

    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto esperado = pasta_instalada(conteudo_da_origem(), "2.1\n", release2);
    auto folder = tree(jogo());
    folder.erase("atualizacao.estado");
    EXPECT_EQ(folder, esperado);
    std::int64_t bytes = 0;
    for (auto const& q : pedidos(dir / "nginx/access.log")) {
        SCOPED_TRACE(q.caminho);
        EXPECT_EQ(q.status, 200);
        EXPECT_NE(q.caminho, "/client/linux-amd64/data/mundo.pak");
        bytes += q.bytes;
    }
    // The edit touches one or two chunks of about 64 KiB.
    EXPECT_LT(bytes, 400'000) << "of " << novo.size();
}

// The publishers' configuration as a client sees it: headers of each kind of document, gzip only
// where it pays, and nothing older than TLS 1.3.
TEST_F(ReleaseNoNginx, ServesWhatThePublishersConfigurationPromises)
{
    auto const cabecalhos = [&](std::string const& caminho, std::vector<std::string> extra = {}) {
        std::vector<std::string> args { "-sS", "--cacert", (dir / "nginx/ca.pem").string(), "-H", "Accept-Encoding: gzip", "-D", "-", "-o",
            (dir / "corpo").string() };
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(origin + caminho);
        return cm::test::run("/usr/bin/curl", args);
    };
    struct Case {
        char const* label;
        std::string caminho;
        std::string cache;
        bool gzip;
    } cases[] = {
        { "status document", "/api/status", "cache-control: no-cache\r\n", false },
        { "manifest", "/client/linux-amd64/manifest.json", "cache-control: no-cache\r\n", true },
        { "signature", "/client/linux-amd64/manifest.sig", "cache-control: no-cache\r\n", false },
        { "game file", "/client/linux-amd64/data/grande.pak", "cache-control: public, max-age=604800\r\n", false },
        { "game file with a JSON name", "/client/linux-amd64/data/texto.json", "cache-control: public, max-age=604800\r\n", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Resultado r = cabecalhos(c.caminho);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string h = r.out;
        std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        EXPECT_TRUE(h.starts_with("http/1.1 200 ok\r\n")) << h;
        EXPECT_NE(h.find(c.cache), std::string::npos) << h;
        EXPECT_EQ(h.find("content-encoding: gzip\r\n") != std::string::npos, c.gzip) << h;
    }
    ASSERT_EQ(cabecalhos("/api/status").status, 0);
    EXPECT_EQ(read_file(dir / "corpo"), R"({"online":true})");

    Resultado tls12 = cabecalhos("/api/status", { "--tls-max", "1.2" });
    EXPECT_NE(tls12.status, 0) << tls12.out;
}

TEST_F(ReleaseNoNginx, ReleasesThatFailVerificationExitFour)
{
    // Another key than the release's.
    Resultado outra = cm::test::run(CM_CLIENT_RELEASE, { "-gerar-chave", (dir / "outra.pem").string() });
    ASSERT_EQ(outra.status, 0);
    Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", outra.out, "--json" });
    espera_erro(r, 4, "verificacao", k_texto_verificacao, "manifesto com assinatura invalida");
    // The run held the folder's lock, and wrote nothing else.
    auto const so_a_trava = std::map<std::string, std::string> { { "atualizacao.trava", "" } };
    EXPECT_EQ(tree(jogo()), so_a_trava);

    // A manifest changed after signing, on the server.
    write_file(release() / "manifest.json", read_file(release() / "manifest.json") + " ");
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    espera_erro(r, 4, "verificacao", k_texto_verificacao, "manifesto com assinatura invalida");
    EXPECT_EQ(tree(jogo()), so_a_trava);
    Resultado v = cm::test::run(CM_CLIENT_RELEASE, { "-verificar", release().string(), "-chave", chave });
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("assinatura"), std::string::npos) << v.err;
}

// Every platform's release is signed with the same key. The Windows release served under the Linux
// path, with a higher sequence than the Linux one, is refused as a failed verification before anything
// of the folder changes: no Windows file arrives, no Linux file goes, the sequence record keeps its
// number, and the Linux release still installs afterwards. A release that names no segment (as those
// published before segments) is still taken by a fresh folder, but no longer by one that installed a
// release naming its segment.
TEST_F(ReleaseNoNginx, AnotherSegmentsReleaseIsRefusedBeforeTheFolderChanges)
{
    // Serves `raiz` in place of the release, under the same origin.
    auto const serve = [&](fs::path const& raiz) {
        fs::path const link = dir / "nginx/www/client/linux-amd64";
        fs::remove(link);
        fs::create_directory_symlink(raiz, link);
    };
    auto const sequencia_de = [](fs::path const& tree) { return nlohmann::json::parse(read_file(tree / "manifest.json")).at("sequencia").get<std::int64_t>(); };
    auto const atualiza_em = [&](fs::path const& pasta) { return atualiza({ "--servidor", origin, "--pasta", pasta.string(), "--chave", chave, "--json" }); };

    Resultado r = atualiza_em(jogo());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(jogo() / "atualizacao.segmento"), "linux-amd64\n");
    auto const instalado = tree(jogo());
    auto sem_estado_instalado = instalado;
    sem_estado_instalado.erase("atualizacao.estado");

    // The Windows release 7.0, published after an earlier Windows release so that its sequence is above
    // the Linux one's.
    write_file(dir / "windows/Cindermark.exe", "MZ o jogo para Windows");
    write_file(dir / "windows/data/texto.json", "{}");
    for (auto const& [versao, saida, anterior] : { std::tuple { "6.0", "windows-6", "" }, std::tuple { "7.0", "windows-7", "windows-6" } }) {
        std::vector<std::string> args { "-chave-privada", (dir / "release.pem").string(), "-pasta", (dir / "windows").string(), "-versao", versao,
            "-principal", "Cindermark.exe", "-segmento", "windows-amd64", "-saida", (dir / saida).string() };
        if (*anterior)
            args.insert(args.end(), { "-anterior", (dir / anterior).string() });
        Resultado p = cm::test::run(CM_CLIENT_RELEASE, args);
        ASSERT_EQ(p.status, 0) << p.err;
    }
    ASSERT_GT(sequencia_de(dir / "windows-7"), sequencia_de(release()));
    serve(dir / "windows-7");
    char const* const outro_segmento = "manifest.json é do segmento \"windows-amd64\", não do \"linux-amd64\"";
    r = atualiza_em(jogo());
    espera_erro(r, 4, "verificacao", k_texto_verificacao, outro_segmento);
    EXPECT_EQ(tree(jogo()), instalado);
    // A fresh folder takes nothing of it either.
    r = atualiza_em(dir / "jogo-novo");
    espera_erro(r, 4, "verificacao", k_texto_verificacao, outro_segmento);
    EXPECT_EQ(tree(dir / "jogo-novo"), (std::map<std::string, std::string> { { "atualizacao.trava", "" } }));

    // The platform's own release is still current for both. The verified-state record holds times and
    // identities of the folder's own.
    auto const sem_estado = [](fs::path const& pasta) {
        auto t = tree(pasta);
        t.erase("atualizacao.estado");
        return t;
    };
    serve(release());
    r = atualiza_em(jogo());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sem_estado(jogo()), sem_estado_instalado);
    EXPECT_EQ(read_file(jogo() / "atualizacao.sequencia"), instalado.at("atualizacao.sequencia"));
    r = atualiza_em(dir / "jogo-novo");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sem_estado(dir / "jogo-novo"), sem_estado_instalado);

    // A release published before segments: the Linux tree with a manifest that names none, a newer
    // version and sequence, signed with the release key.
    fs::path const antiga = dir / "sem-segmento";
    fs::copy(release(), antiga, fs::copy_options::recursive);
    fs::remove(antiga / "delta.json");
    fs::remove(antiga / "delta.sig");
    auto manifesto = nlohmann::ordered_json::parse(read_file(release() / "manifest.json"));
    ASSERT_EQ(manifesto.at("segmento"), "linux-amd64");
    manifesto.erase("segmento");
    manifesto["versao"] = "2.1";
    manifesto["sequencia"] = sequencia_de(release()) + 1;
    std::string const json = manifesto.dump();
    auto const seed = cm::release::le_chave_privada((dir / "release.pem").string());
    ASSERT_TRUE(seed.has_value());
    write_file(antiga / "manifest.json", json);
    write_file(antiga / "manifest.sig", cm::crypto::base64_encode(*cm::crypto::ed25519_sign(*seed, cm::crypto::bytes_of(json))) + "\n");
    serve(antiga);
    r = atualiza_em(jogo());
    espera_erro(r, 4, "verificacao", k_texto_verificacao, "manifest.json não diz o seu segmento e a pasta já instalou uma release com segmento");
    EXPECT_EQ(sem_estado(jogo()), sem_estado_instalado);
    // A folder that never installed a release naming its segment takes it, and stays unbound.
    r = atualiza_em(dir / "jogo-antigo");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "jogo-antigo/versao.txt"), "2.1\n");
    EXPECT_EQ(read_file(dir / "jogo-antigo/atualizacao.sequencia"), std::to_string(sequencia_de(release()) + 1) + "\n");
    EXPECT_FALSE(fs::exists(dir / "jogo-antigo/atualizacao.segmento"));
}

TEST_F(ReleaseNoNginx, ServerAndTransferFailuresExitThree)
{
    // A file changed on the server after publishing: it arrives with another digest and is not kept.
    std::string grande = read_file(release() / "data/grande.pak");
    grande[12345] ^= 1;
    write_file(release() / "data/grande.pak", grande);
    Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    espera_erro(r, 3, "corrompido", k_texto_corrompido, "data/grande.pak chegou corrompido");
    EXPECT_FALSE(fs::exists(jogo() / "data/grande.pak"));
    EXPECT_FALSE(fs::exists(jogo() / "data/grande.pak.baixando"));
    EXPECT_FALSE(fs::exists(jogo() / "versao.txt"));
    Resultado v = cm::test::run(CM_CLIENT_RELEASE, { "-verificar", release().string(), "-chave", chave });
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("data/grande.pak: o conteúdo"), std::string::npos) << v.err;

    // No release under the origin.
    para_nginx();
    fs::create_directories(dir / "nada");
    inicia_nginx(dir / "nada");
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    espera_erro(r, 3, "rede", k_texto_conexao, "servidor respondeu 404 para manifest.json");

    // Nobody listening.
    para_nginx();
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    espera_erro(r, 3, "rede", k_texto_conexao, "");
    // Without --json the connection text and the error's log line go to standard error.
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave });
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(std::string(k_texto_conexao) + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" atualizacao: "), std::string::npos) << r.err;
}

// A port on 127.0.0.1 where nothing listens: one the system just handed out and took back.
int porta_fechada()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A password in the origin reaches the error of every failed request; nothing the tool writes carries
// it: not standard error (the player's text, the log line, the option parser's message), not a --json
// line's `texto` or `erro`.
TEST(HeadlessUpdater, NothingItWritesCarriesASecret)
{
    TempDir dir;
    std::string const origem = "https://ana:segredo@127.0.0.1:" + std::to_string(porta_fechada());
    std::string const pasta = (dir / "jogo").string();
    std::string const chave(43, 'A');
    std::map<std::string, std::string> const env { { "HTTPS_PROXY", "" }, { "https_proxy", "" }, { "VESPRA_SERVIDOR", "" } };
    struct Case {
        char const* label;
        std::vector<std::string> args;
        int status;
        char const* masked; // what must stand in the output where the secret was
    } const cases[] = {
        { "--json", { "--servidor", origem, "--pasta", pasta, "--chave", chave + "=", "--json" }, 3, "\"Get \\\"https://***@127.0.0.1:" },
        { "text on standard error", { "--servidor", origem, "--pasta", pasta, "--chave", chave + "=" }, 3, "atualizacao: Get \"https://***@127.0.0.1:" },
        { "a malformed command line", { "---servidor=" + origem + "/?token=abc", "--pasta", pasta }, 2, "bad flag syntax: ---servidor=https://***@127.0.0.1:" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Resultado const r = cm::test::run(CM_CINDERMARK_UPDATE, c.args, env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (std::string const& saida : { r.out, r.err }) {
            EXPECT_EQ(saida.find("segredo"), std::string::npos) << saida;
            EXPECT_EQ(saida.find("token=abc"), std::string::npos) << saida;
        }
        EXPECT_NE((r.out + r.err).find(c.masked), std::string::npos) << r.out << r.err;
    }
    // The JSON line itself is whole: the masking happens before the members are written.
    Resultado const r = cm::test::run(CM_CINDERMARK_UPDATE, cases[0].args, env);
    auto const linhas = linhas_json(r.out);
    ASSERT_FALSE(linhas.empty()) << r.out;
    EXPECT_EQ(linhas.back()["causa"], "rede");
    EXPECT_EQ(linhas.back()["texto"], k_texto_conexao);
    EXPECT_TRUE(linhas.back()["erro"].get<std::string>().starts_with("Get \"https://***@127.0.0.1:")) << linhas.back().dump();
}

// Each fault of the game folder names its own cause in the final JSON line, with its own text; the exit
// statuses stay those of a failed update (3), a refused release (4) and a held folder (5).
TEST_F(ReleaseNoNginx, EachFolderFaultNamesItsCause)
{
    std::string const pasta = jogo().string();
    int trava = -1; // the other run's lock
    struct Case {
        char const* label;
        std::function<bool()> prepare; // false: the fault cannot be made here (mounts need root)
        int status;
        char const* causa;
        std::string texto;
        char const* erro;
    } const cases[] = {
        { "a volume too small for the release",
            [&] { return ::mount("tmpfs", pasta.c_str(), "tmpfs", 0, "size=2m") == 0; }, 3, "disco_cheio",
            "O disco está cheio: libere espaço na pasta do jogo e tente de novo.", "espaço insuficiente em " },
        { "a read-only volume",
            [&] { return ::mount("tmpfs", pasta.c_str(), "tmpfs", MS_RDONLY, "size=8m") == 0; }, 3, "permissao",
            "Sem permissão para gravar em " + pasta + ". Libere a gravação na pasta do jogo e tente de novo.", "Read-only file system" },
        { "a directory where a file goes",
            [&] { return fs::create_directories(jogo() / "data/grande.pak/sub"); }, 3, "obstaculo",
            "Uma pasta ou arquivo em " + pasta + " ocupa o lugar de um arquivo do jogo. Remova-o e tente de novo.",
            "não deu para trocar data/grande.pak: rename " },
        { "a newer release already installed",
            [&] {
                fs::create_directories(jogo());
                write_file(jogo() / "atualizacao.sequencia", "99999999999\n");
                return true;
            },
            4, "release_antiga", "A atualização publicada é mais antiga que a versão instalada e foi recusada. Tente mais tarde.",
            "release mais antiga que a instalada" },
        { "another run holding the folder",
            [&] {
                fs::create_directories(jogo());
                trava = ::open((jogo() / "atualizacao.trava").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                // The run under test waits out its whole lock wait.
                return trava >= 0 && ::flock(trava, LOCK_EX | LOCK_NB) == 0;
            },
            5, "em_andamento", "Outra atualização já está em andamento nesta pasta.", "outra atualizacao em andamento em " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(jogo());
        fs::create_directories(jogo());
        if (!c.prepare()) {
            std::printf("skipped \"%s\": %s (mounting a tmpfs needs root or CAP_SYS_ADMIN)\n", c.label, std::strerror(errno));
            continue;
        }
        Resultado r = atualiza({ "--servidor", origin, "--pasta", pasta, "--chave", chave, "--json" });
        espera_erro(r, c.status, c.causa, c.texto, c.erro);
        EXPECT_EQ(linhas_json(r.out).back()["erro"].get<std::string>().find("(o jogo está aberto?)"), std::string::npos);
        ::umount2(pasta.c_str(), MNT_DETACH);
        if (trava >= 0)
            ::close(std::exchange(trava, -1));
    }
}

// The system refuses the rename of one file in the middle of the commit phase (EACCES, through a
// preloaded shim: root ignores file modes): the run says that the installation is incomplete, exits 6
// with the folder half replaced, and the next run finishes it before anything else.
TEST_F(ReleaseNoNginx, ACommitPhaseCutShortExitsSixAndTheNextRunFinishesIt)
{
    ASSERT_EQ(atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave }).status, 0);
    auto const antes = tree(jogo());
    write_file(origem() / "bin/game", "#!/bin/sh\necho jogo 2.1\n");
    write_file(origem() / "data/texto.json", std::string(20000, '['));
    fs::path const release2 = dir / "release2";
    Resultado p = cm::test::run(CM_CLIENT_RELEASE, { "-chave-privada", (dir / "release.pem").string(), "-pasta", origem().string(), "-versao", "2.1", "-principal", "bin/game", "-saida", release2.string(), "-anterior", release().string(), "-segmento", "linux-amd64" });
    ASSERT_EQ(p.status, 0) << p.err;
    para_nginx();
    inicia_nginx(release2);

    std::map<std::string, std::string> const recusa {
        { "LD_PRELOAD", CM_RENAME_FAULT },
        { "CM_RENAME_RECUSADO", "/data/texto.json" },
        // The shim comes before the sanitizer's runtime in the list of libraries.
        { "ASAN_OPTIONS", "halt_on_error=1:detect_leaks=1:verify_asan_link_order=0" },
    };
    std::string const texto = "A atualização não terminou de instalar: sem permissão para gravar em " + jogo().string()
        + ". Libere a gravação na pasta do jogo e tente de novo para concluir a instalação.";
    Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" }, recusa);
    espera_erro(r, 6, "instalacao_incompleta", texto, "não deu para trocar data/texto.json");
    // One file of each release, the old version recorded, and the journal that says how to finish.
    EXPECT_EQ(read_file(jogo() / "bin/game"), "#!/bin/sh\necho jogo 2.1\n");
    EXPECT_EQ(read_file(jogo() / "data/texto.json"), antes.at("data/texto.json"));
    EXPECT_EQ(read_file(jogo() / "versao.txt"), "2.0\n");
    EXPECT_TRUE(fs::exists(jogo() / "atualizacao.diario"));

    // Still refused: the run cannot finish the journal, says so again, and asks the player to retry.
    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave }, recusa);
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.err.find(texto + "\n"), std::string::npos) << r.err;

    r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto esperado = pasta_instalada(conteudo_da_origem(), "2.1\n", release2);
    auto arvore = tree(jogo());
    arvore.erase("atualizacao.estado");
    EXPECT_EQ(arvore, esperado);
}

// Releases published by the tool that turn an installed file into a folder and back: each run puts the
// new release in place and leaves nothing of the old entry or of its own behind.
TEST_F(ReleaseNoNginx, AnInstalledFileBecomesAFolderAndBack)
{
    ASSERT_EQ(atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave }).status, 0);
    fs::path anterior = release();
    int n = 2;
    for (bool folder : { true, false }) {
        SCOPED_TRACE(folder ? "file to folder" : "folder to file");
        fs::remove_all(origem() / "data/texto.json");
        if (folder)
            write_file(origem() / "data/texto.json/parte.json", std::string(3000, '['));
        else
            write_file(origem() / "data/texto.json", std::string(500, '{'));
        std::string const versao = "2." + std::to_string(n - 1);
        fs::path const saida = dir / ("release" + std::to_string(n++));
        Resultado p = cm::test::run(CM_CLIENT_RELEASE, { "-chave-privada", (dir / "release.pem").string(), "-pasta", origem().string(), "-versao", versao, "-principal", "bin/game", "-saida", saida.string(), "-anterior", anterior.string(), "-segmento", "linux-amd64" });
        ASSERT_EQ(p.status, 0) << p.err;
        anterior = saida;
        para_nginx();
        inicia_nginx(saida);

        Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto esperado = pasta_instalada(conteudo_da_origem(), versao + "\n", saida);
        auto arvore = tree(jogo());
        arvore.erase("atualizacao.estado");
        EXPECT_EQ(arvore, esperado);
        EXPECT_FALSE(fs::exists(jogo() / "atualizacao.novos"));
        EXPECT_FALSE(fs::exists(jogo() / "atualizacao.antigos"));
    }
}

TEST_F(ReleaseNoNginx, StartUpFailuresExitOneAndBadLinesTwo)
{
    struct Case {
        char const* label;
        std::vector<std::string> args; // "{origin}", "{pasta}" and "{chave}" stand for this test's values
        char const* programa;
        int status;
        std::string mensagem;
    } cases[] = {
        { "key of 31 bytes", { "--servidor", "{origin}", "--pasta", "{pasta}", "--chave", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==" },
            CM_CINDERMARK_UPDATE, 1, "chave publica das releases invalida (rode tools/client-release --so-chave)" },
        { "key that isn't base64", { "--servidor", "{origin}", "--pasta", "{pasta}", "--chave", "não é base64" }, CM_CINDERMARK_UPDATE, 1,
            "chave publica das releases invalida" },
        { "no key built in and none given", { "--servidor", "{origin}", "--pasta", "{pasta}" }, CM_CINDERMARK_UPDATE_SEM_CHAVE, 1,
            "chave publica das releases invalida" },
        { "origin that isn't a URL", { "--servidor", "https://a b", "--pasta", "{pasta}", "--chave", "{chave}" }, CM_CINDERMARK_UPDATE, 1,
            "parse \"https://a b\": " },
        { "unknown option", { "--instalado", "x", "--pasta", "{pasta}" }, CM_CINDERMARK_UPDATE, 2, "flag provided but not defined: -instalado" },
        { "option without its value", { "--servidor", "{origin}", "--pasta" }, CM_CINDERMARK_UPDATE, 2, "flag needs an argument: -pasta" },
        // A folder is never taken from where the tool was started.
        { "no folder", { "--servidor", "{origin}", "--chave", "{chave}", "--json" }, CM_CINDERMARK_UPDATE, 2, "missing required flag: -pasta\nUsage of " },
        { "empty folder", { "--servidor", "{origin}", "--pasta=", "--chave", "{chave}" }, CM_CINDERMARK_UPDATE, 2,
            "flag needs a non-empty value: -pasta\nUsage of " },
        { "speed cap that isn't a rate", { "--servidor", "{origin}", "--pasta", "{pasta}", "--limite-velocidade", "4MB" }, CM_CINDERMARK_UPDATE, 2,
            "invalid value \"4MB\" for flag -limite-velocidade: parse error\nUsage of " },
        { "help", { "--pasta", "{pasta}", "-help" }, CM_CINDERMARK_UPDATE, 0, "  -json\n" },
    };
    // The tools run in a folder of their own, which must stay empty.
    fs::path const inicio = dir / "inicio";
    fs::create_directory(inicio);
    fs::path const antes = fs::current_path();
    fs::current_path(inicio);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args;
        for (auto const& a : c.args)
            args.push_back(a == "{origin}" ? origin : a == "{pasta}" ? jogo().string()
                    : a == "{chave}"                                 ? chave
                                                                     : a);
        Resultado r = atualiza(args, {}, c.programa);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.mensagem), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(jogo()));
        EXPECT_TRUE(fs::is_empty(inicio));
    }
    fs::current_path(antes);
}

// Interruptions of a large file by kill -9, at 30, 60 and 90 % of it: each run resumes from what the
// last one's bytes are known to be, so that nginx sends the file about once in all. The file is the only
// one pending and large, so it comes in byte ranges over four connections.
class InterruptedNginx : public ReleaseNoNginx {
protected:
    void SetUp() override
    {
        Resultado k = cm::test::run(CM_CLIENT_RELEASE, { "-gerar-chave", (dir / "release.pem").string() });
        ASSERT_EQ(k.status, 0) << k.err;
        chave = k.out.substr(0, 44);
        write_file(origem() / "bin/game", "#!/bin/sh\necho jogo\n");
        write_file(origem() / "data/enorme.pak", random_text(k_tamanho, 7));
        Resultado p = cm::test::run(CM_CLIENT_RELEASE, { "-chave-privada", (dir / "release.pem").string(), "-pasta", origem().string(), "-versao", "3.0", "-principal", "bin/game", "-saida", release().string(), "-segmento", "linux-amd64" });
        ASSERT_EQ(p.status, 0) << p.err;
        // Slow enough to stop the transfer at a chosen point, and for the client to keep up with it even on
        // a busy machine (a reader that falls behind leaves megabytes in the sockets' buffers, which nginx
        // counts as sent), with every response in the access log.
        inicia_nginx(release(), { { "CM_NGINX_ACCESS_LOG", "1" }, { "CM_NGINX_LIMIT_RATE", "4m" } });
    }

    // Starts cindermark-update on the folder, its output to /dev/null.
    pid_t lanca()
    {
        pid_t const pid = fork();
        if (pid == 0) {
            setenv("SSL_CERT_FILE", (dir / "nginx/ca.pem").c_str(), 1);
            for (char const* proxy : { "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "VESPRA_SERVIDOR" })
                unsetenv(proxy);
            int const null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(CM_CINDERMARK_UPDATE, CM_CINDERMARK_UPDATE, "--servidor", origin.c_str(), "--pasta", jogo().c_str(), "--chave", chave.c_str(), "--json",
                static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    // The bytes of the file's temporary known to be the file's: while byte ranges write into it, those
    // its validator file names (the contiguous prefix and every written span), else its size.
    std::uintmax_t escritos()
    {
        fs::path const parcial = jogo() / "data/enorme.pak.baixando";
        std::error_code ec;
        auto const size = fs::file_size(parcial, ec);
        if (ec)
            return 0;
        std::ifstream validador(parcial.string() + ".validador");
        std::uintmax_t nomeados = 0;
        bool com_faixas = false;
        for (std::string tipo; validador >> tipo;) {
            if (tipo == "contiguous") {
                std::uintmax_t n = 0;
                validador >> n;
                nomeados += n;
                com_faixas = true;
            } else if (tipo == "range") {
                std::uintmax_t primeiro = 0;
                std::uintmax_t fim = 0;
                validador >> primeiro >> fim;
                nomeados += fim - primeiro;
            } else {
                std::string resto;
                validador >> resto;
            }
        }
        return com_faixas ? nomeados : size;
    }

    // Starts cindermark-update and kills it with SIGKILL once the file's temporary holds `bytes` of
    // the file. Returns what it holds after the kill.
    std::uintmax_t mata_em(std::uintmax_t bytes)
    {
        pid_t const pid = lanca();
        auto const limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limite) {
            if (escritos() >= bytes)
                break;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "cindermark-update ended before it was killed, status " << status;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        return escritos();
    }

    // The body bytes nginx sent for the large file, from its access log (the "combined" format:
    // "GET <path> HTTP/1.1" <status> <body bytes>).
    std::vector<std::pair<int, std::int64_t>> respostas_do_arquivo()
    {
        std::ifstream log(dir / "nginx/access.log");
        std::regex const linha(R"rx("GET /client/linux-amd64/data/enorme\.pak HTTP/1\.1" (\d{3}) (\d+))rx");
        std::vector<std::pair<int, std::int64_t>> out;
        for (std::string l; std::getline(log, l);) {
            std::smatch m;
            if (std::regex_search(l, m, linha))
                out.emplace_back(std::stoi(m[1]), std::stoll(m[2]));
        }
        return out;
    }

    static constexpr std::size_t k_tamanho = 32u << 20;
};

TEST_F(InterruptedNginx, KilledThreeTimesTheFileIsFetchedAboutOnce)
{
    std::vector<std::uintmax_t> cortes;
    for (int pct : { 30, 60, 90 })
        cortes.push_back(mata_em(k_tamanho / 100 * static_cast<std::size_t>(pct)));
    for (std::size_t i = 0; i < cortes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(cortes[i], k_tamanho / 100 * (30 * (i + 1)));
        EXPECT_LT(cortes[i], k_tamanho);
    }
    EXPECT_FALSE(fs::exists(jogo() / "data/enorme.pak")) << "never in place before it is whole";

    Resultado r = atualiza({ "--servidor", origin, "--pasta", jogo().string(), "--chave", chave, "--json" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto esperado = pasta_instalada(conteudo_da_origem(), "3.0\n", release());
    auto arvore = tree(jogo());
    EXPECT_TRUE(arvore["atualizacao.estado"].starts_with("cindermark-estado 1\n"));
    arvore.erase("atualizacao.estado");
    EXPECT_TRUE(arvore == esperado) << "the folder holds exactly the release";

    // nginx logs a response once it has ended; the killed ones end when it notices the closed socket.
    para_nginx();
    auto const respostas = respostas_do_arquivo();
    ASSERT_GE(respostas.size(), 4u) << "four runs, each with its ranges";
    std::int64_t enviados = 0;
    for (std::size_t i = 0; i < respostas.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(respostas[i].first, 206) << "every request asks for a range";
        enviados += respostas[i].second;
    }
    // What a kill can waste: on each of the four connections the bytes in flight and in the client's
    // buffers (its 256 KiB body buffer and the 64 KiB transfer buffer), which were sent but never
    // reached the disk, and what the ranges wrote since the validator file last named it (1 MiB).
    std::int64_t const por_interrupcao = 4 * 512 * 1024 + 1024 * 1024;
    std::int64_t const teto = static_cast<std::int64_t>(k_tamanho) + static_cast<std::int64_t>(k_tamanho) / 100 + 3 * por_interrupcao;
    EXPECT_GE(enviados, static_cast<std::int64_t>(k_tamanho));
    EXPECT_LE(enviados, teto) << "nginx sent " << enviados << " bytes for a file of " << k_tamanho;
    std::printf("nginx sent %lld bytes for a file of %zu bytes interrupted 3 times (ratio %.4f)\n", static_cast<long long>(enviados), k_tamanho,
        static_cast<double>(enviados) / static_cast<double>(k_tamanho));
    RecordProperty("bytes_sent_over_size_permille", static_cast<int>(enviados * 1000 / static_cast<std::int64_t>(k_tamanho)));
}

// Pauses of a run in this process at 10, 50 and 90 % of the large file, each in a run of its own on an
// empty folder. Within a second of the pause every response in progress has ended (nginx has logged
// the bytes that the run counted) and, for as long as the pause lasts, no byte is counted and no
// response ends; once resumed, the run finishes and nginx has sent the file about once. The file is
// 32 MiB at 4 MiB/s per connection, as for the kills above, so that a run of four ranges takes about
// two seconds and the three runs with their two-second pauses take about 15 s under ASan (publishing
// the file in SetUp comes on top). A pause wastes what was on its way over the four connections: 64 KiB
// on each here, 0.8 % of the file.
TEST_F(InterruptedNginx, PausedAtTenFiftyAndNinetyPercentNoBytesFlowUntilResumed)
{
    setenv("SSL_CERT_FILE", (dir / "nginx/ca.pem").c_str(), 1);
    for (char const* proxy : { "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy" })
        unsetenv(proxy);
    auto const key = cm::update::decode_public_key(chave);
    ASSERT_TRUE(key.has_value()) << key.error().text();
    std::string const esperado = read_file(origem() / "data/enorme.pak");

    auto soma = [](std::vector<std::pair<int, std::int64_t>> const& respostas) {
        std::int64_t total = 0;
        for (auto const& r : respostas)
            total += r.second;
        return total;
    };
    for (int pct : { 10, 50, 90 }) {
        SCOPED_TRACE(testing::Message() << "paused at " << pct << " %");
        fs::remove_all(jogo());
        fs::create_directories(jogo());
        std::size_t const respostas_antes = respostas_do_arquivo().size();
        std::int64_t const enviados_antes = soma(respostas_do_arquivo());

        cm::update::Atualizador at;
        at.Base = origin + "/client/linux-amd64/";
        at.Pasta = jogo().string();
        at.Chave = *key;
        at.Segmento = "linux-amd64";
        cm::net::ClientSettings settings = cm::net::updater_client_settings();
        settings.flow = std::make_shared<cm::net::Flow>();
        at.flow = settings.flow;
        at.Cliente = cm::net::make_client(settings);

        std::atomic<std::int64_t> feito { 0 };
        std::atomic<std::int64_t> total { 0 };
        cm::Avisa avisa = [&](std::string const& fase, std::string const&, std::int64_t f, std::int64_t t) {
            if (fase == "baixando") {
                feito = f;
                total = t;
            }
        };
        cm::Context const prazo = cm::Context().with_timeout(std::chrono::seconds(120));
        std::optional<cm::Expected<cm::update::Manifesto>> resultado;
        std::thread corrida([&] { resultado = at.Atualiza(prazo, avisa); });

        auto const limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limite && (total == 0 || feito * 100 < total * pct))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        at.flow->pause();
        std::int64_t const no_pedido = feito;

        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::int64_t const feito_1s = feito;
        auto const respostas_1s = respostas_do_arquivo();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::int64_t const feito_2s = feito;
        auto const respostas_2s = respostas_do_arquivo();
        at.flow->resume();
        corrida.join();

        ASSERT_TRUE(resultado.has_value() && resultado->has_value()) << (resultado && !*resultado ? (*resultado).error().text() : "");
        EXPECT_GE(no_pedido * 100, total * pct);
        EXPECT_LT(feito_1s, total.load()) << "the file was whole before the pause";
        // Every byte counted by a second into the pause came in a response that has ended since.
        EXPECT_GT(respostas_1s.size(), respostas_antes);
        EXPECT_GE(soma(respostas_1s) - enviados_antes, feito_1s - 64);
        // Nothing while it lasts: no byte counted, no response ended (a request sent in the pause
        // would end with the bytes it got, since the resume comes after the reads below).
        EXPECT_EQ(feito_2s, feito_1s);
        EXPECT_EQ(respostas_2s.size(), respostas_1s.size());
        EXPECT_TRUE(read_file(jogo() / "data/enorme.pak") == esperado);

        auto const respostas = respostas_do_arquivo();
        std::int64_t const enviados = soma(respostas) - enviados_antes;
        for (std::size_t i = respostas_antes; i < respostas.size(); ++i)
            EXPECT_EQ(respostas[i].first, 206) << "every request asks for a range";
        EXPECT_GE(enviados, static_cast<std::int64_t>(k_tamanho));
        EXPECT_LE(enviados, static_cast<std::int64_t>(k_tamanho) + static_cast<std::int64_t>(k_tamanho) / 100)
            << "nginx sent " << enviados << " bytes for a file of " << k_tamanho;
        std::printf("paused at %d %%: nginx sent %lld bytes for a file of %zu bytes (ratio %.4f)\n", pct, static_cast<long long>(enviados), k_tamanho,
            static_cast<double>(enviados) / static_cast<double>(k_tamanho));
    }
}

// Two updaters on one empty folder, the second started half a second after the first and then frozen
// (SIGSTOP) wherever it stands. The first one's result is judged at the moment it exits: a success must
// mean that the file in place is the release's. Once thawed, the second leaves the folder as sound.
TEST_F(InterruptedNginx, SecondUpdaterNeverSpoilsTheFirstOnesSuccess)
{
    std::string const esperado = read_file(origem() / "data/enorme.pak");
    pid_t const primeiro = lanca();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pid_t const segundo = lanca();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(segundo, SIGSTOP), 0);

    int status = 0;
    ASSERT_EQ(waitpid(primeiro, &status, 0), primeiro);
    bool const primeiro_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Judged before anything else can touch the folder: the second one is still frozen.
    std::string const no_lugar = fs::exists(jogo() / "data/enorme.pak") ? read_file(jogo() / "data/enorme.pak") : std::string();
    std::string const versao = fs::exists(jogo() / "versao.txt") ? read_file(jogo() / "versao.txt") : std::string();

    ASSERT_EQ(kill(segundo, SIGCONT), 0);
    int status_segundo = 0;
    ASSERT_EQ(waitpid(segundo, &status_segundo, 0), segundo);

    EXPECT_TRUE(primeiro_ok) << "status " << status;
    EXPECT_TRUE(no_lugar == esperado) << "the first updater reported success over a file of " << no_lugar.size() << " bytes that is not the release's";
    EXPECT_EQ(versao, "3.0\n");
    // The second one either waited the lock out (5) or found the folder up to date (0).
    ASSERT_TRUE(WIFEXITED(status_segundo));
    EXPECT_TRUE(WEXITSTATUS(status_segundo) == 0 || WEXITSTATUS(status_segundo) == 5) << WEXITSTATUS(status_segundo);
    EXPECT_TRUE(read_file(jogo() / "data/enorme.pak") == esperado);
    EXPECT_FALSE(fs::exists(jogo() / "data/enorme.pak.baixando"));
}

}
