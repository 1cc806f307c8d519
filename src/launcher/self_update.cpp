#include "launcher/self_update.h"

#include "core/format.h"
#include "core/log.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "platform/restart.h"
#include "update/launcher_doc.h"

#include <array>
#include <chrono>
#include <thread>

namespace cm::launcher {

namespace {

// Fetching the document and the executable never takes longer than this; the game's update has its
// own deadline.
constexpr auto k_prazo_busca = std::chrono::minutes(15);

Expected<std::string> baixa_documento(Context const& ctx, update::Atualizador const& at, std::string const& nome)
{
    auto response = TRY(at.get(ctx, nome));
    std::string body;
    std::array<char, 4096> buffer;
    while (static_cast<std::int64_t>(body.size()) <= update::k_limite_documento_launcher) {
        std::size_t const n = TRY(response.read(buffer));
        if (n == 0)
            break;
        body.append(buffer.data(), n);
    }
    response.close();
    if (static_cast<std::int64_t>(body.size()) > update::k_limite_documento_launcher)
        return fail(errorf("%s grande demais", nome));
    return body;
}

// Reads a small file written by prepara_launcher.
Expected<std::string> le_pequeno(std::string const& path)
{
    auto file = TRY(platform::fs::open_read(path));
    std::string body;
    std::array<char, 4096> buffer;
    while (static_cast<std::int64_t>(body.size()) <= update::k_limite_documento_launcher) {
        std::size_t const n = TRY(file.read(buffer));
        if (n == 0)
            break;
        body.append(buffer.data(), n);
    }
    if (static_cast<std::int64_t>(body.size()) > update::k_limite_documento_launcher)
        return fail(errorf("%s grande demais", path));
    return body;
}

void remove_preparados(ArquivosDoLauncher const& a)
{
    // The executable goes first: without it the rest is never looked at.
    (void)platform::fs::remove(a.preparado);
    (void)platform::fs::remove(a.documento);
    (void)platform::fs::remove(a.assinatura);
}

Status confere_arquivo(std::string const& path, update::DocumentoLauncher const& d)
{
    auto info = TRY(platform::fs::stat(path));
    if (info.is_directory || info.size != d.Tamanho)
        return fail(errorf("%s tem %d bytes, o documento diz %d", path, info.size, d.Tamanho));
    if (TRY(update::hashDoArquivo(path)) != d.SHA256)
        return fail(errorf("o conteúdo de %s não confere com o sha256 do documento", path));
    return {};
}

// Downloads the executable into the temporary file, checking size and digest as the bytes arrive.
Status baixa_executavel(Context const& ctx, update::Atualizador const& at, update::DocumentoLauncher const& d,
    std::string const& temporario)
{
    auto response = TRY(at.get(ctx, d.Caminho));
    auto file = TRY(platform::fs::create(temporario));
    auto discard = [&](Error err) -> Status {
        if (file.is_open())
            (void)file.close();
        (void)platform::fs::remove(temporario);
        return fail(std::move(err));
    };
    std::vector<char> buffer(65536);
    crypto::Sha256 hash;
    std::int64_t recebido = 0;
    while (recebido <= d.Tamanho) {
        auto n = response.read(std::span<char>(buffer.data(), buffer.size()));
        if (!n)
            return discard(n.error());
        if (*n == 0)
            break;
        std::string_view const chunk(buffer.data(), *n);
        if (auto w = file.write(chunk); !w)
            return discard(w.error());
        hash.update(chunk);
        recebido += static_cast<std::int64_t>(*n);
    }
    response.close();
    if (auto closed = file.close(); !closed)
        return discard(closed.error());
    auto digest = hash.finish();
    if (recebido != d.Tamanho || !digest || crypto::hex_encode(*digest) != d.SHA256)
        return discard(errorf("%s chegou corrompido", d.Caminho));
    return {};
}

}

ArquivosDoLauncher arquivos_do_launcher(std::string const& exe)
{
    return { exe + ".new", exe + ".new.json", exe + ".new.sig", exe + ".new.baixando", exe + ".old" };
}

Expected<std::string> prepara_launcher(Context const& ctx, update::Atualizador const& at, std::string const& exe,
    std::string_view versao_atual)
{
    std::string const json = TRY(baixa_documento(ctx, at, update::k_documento_launcher));
    std::string const sig = TRY(baixa_documento(ctx, at, update::k_assinatura_launcher));
    auto const doc = TRY(update::verifica_documento_launcher(at.Chave, json, sig));
    if (!update::versao_mais_nova(doc.Versao, versao_atual))
        return std::string();

    ArquivosDoLauncher const a = arquivos_do_launcher(exe);
    // The same version already staged needs nothing more.
    if (auto staged = le_pequeno(a.documento); staged && *staged == json && confere_arquivo(a.preparado, doc))
        return doc.Versao;

    remove_preparados(a);
    TRY(baixa_executavel(ctx, at, doc, a.temporario));
    // The document and its signature go first and the executable last: a staged executable is only
    // ever looked at together with what vouches for it.
    auto staged = [&]() -> Status {
        TRY(platform::fs::write_file(a.documento, json));
        TRY(platform::fs::write_file(a.assinatura, sig));
        TRY(platform::make_executable(a.temporario));
        return platform::fs::rename(a.temporario, a.preparado);
    }();
    if (!staged) {
        (void)platform::fs::remove(a.temporario);
        remove_preparados(a);
        return fail(staged.error());
    }
    return doc.Versao;
}

void busca_launcher_em_segundo_plano(std::shared_ptr<update::Atualizador const> at, std::string exe, std::string versao_atual)
{
    std::thread([at = std::move(at), exe = std::move(exe), versao_atual = std::move(versao_atual)] {
        Context prazo = Context().with_timeout(k_prazo_busca);
        auto r = prepara_launcher(prazo, *at, exe, versao_atual);
        prazo.cancel();
        if (!r)
            notef("atualizacao do launcher: %v", r.error());
        else if (r->empty())
            notef("launcher %s: nenhuma versão mais nova publicada", versao_atual);
        else
            notef("launcher %s preparado; entra no lugar do %s na próxima abertura", *r, versao_atual);
    }).detach();
}

void aplica_launcher_preparado(std::string const& exe, crypto::ByteView chave, std::string_view versao_atual,
    std::string const& programa, std::vector<std::string> const& args, Troca const& troca)
{
    ArquivosDoLauncher const a = arquivos_do_launcher(exe);
    // Left by the replacement that started this process, or by a download that was cut off.
    (void)platform::fs::remove(a.antigo);
    (void)platform::fs::remove(a.temporario);
    if (!platform::fs::stat(a.preparado))
        return;

    auto verificado = [&]() -> Expected<update::DocumentoLauncher> {
        std::string const json = TRY(le_pequeno(a.documento));
        std::string const sig = TRY(le_pequeno(a.assinatura));
        auto doc = TRY(update::verifica_documento_launcher(chave, json, sig));
        if (!update::versao_mais_nova(doc.Versao, versao_atual))
            return fail(errorf("a versão %s não é mais nova que a %s", doc.Versao, versao_atual));
        TRY(confere_arquivo(a.preparado, doc));
        return doc;
    }();
    if (!verificado) {
        notef("launcher preparado descartado: %v", verificado.error());
        remove_preparados(a);
        return;
    }
    notef("launcher %s entra no lugar do %s", verificado->Versao, versao_atual);
    // The document and signature are no longer needed once the executable moves.
    (void)platform::fs::remove(a.documento);
    (void)platform::fs::remove(a.assinatura);
    auto r = troca(exe, a.preparado, programa, args);
    // Only a failure comes back here.
    notef("troca do launcher falhou: %v", r ? Error("a troca voltou sem erro") : r.error());
    remove_preparados(a);
}

}
