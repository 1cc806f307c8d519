#include "launcher/self_update.h"

#include "core/format.h"
#include "core/log.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "platform/restart.h"
#include "launcher/release_names.h"
#include "update/estado.h"
#include "update/launcher_doc.h"

#include <array>
#include <chrono>
#include <thread>

namespace cm::launcher {

namespace {

// Fetching the document and the executable never takes longer than this; the game's update has its
// own deadline.
constexpr auto k_fetch_deadline = std::chrono::minutes(15);

// Reads everything `source` holds, up to the limit of a launcher document; `name` names it in the error.
template<typename Source>
Expected<std::string> read_document(Source& source, std::string const& name)
{
    std::string body;
    std::array<char, 4096> buffer;
    while (static_cast<std::int64_t>(body.size()) <= update::k_limite_documento_launcher) {
        std::size_t const n = TRY(source.read(buffer));
        if (n == 0)
            break;
        body.append(buffer.data(), n);
    }
    if (static_cast<std::int64_t>(body.size()) > update::k_limite_documento_launcher)
        return fail(errorf("%s grande demais", name));
    return body;
}

Expected<std::string> fetch_document(Context const& ctx, update::Atualizador const& at, std::string const& name)
{
    auto response = TRY(at.get(ctx, name));
    auto body = read_document(response, name);
    response.close();
    return body;
}

// Reads a small file written by stage_launcher.
Expected<std::string> read_small_file(std::string const& path)
{
    auto file = TRY(platform::fs::open_read(path));
    return read_document(file, path);
}

void remove_staged(LauncherFiles const& files)
{
    // The executable goes first: without it the rest is never looked at.
    (void)platform::fs::remove(files.staged);
    (void)platform::fs::remove(files.document);
    (void)platform::fs::remove(files.signature);
}

Status check_file(std::string const& path, update::DocumentoLauncher const& d)
{
    auto info = TRY(platform::fs::stat(path));
    if (info.is_directory || info.size != d.Tamanho)
        return fail(errorf("%s tem %d bytes, o documento diz %d", path, info.size, d.Tamanho));
    if (TRY(update::hashDoArquivo(path)) != d.SHA256)
        return fail(errorf("o conteúdo de %s não confere com o sha256 do documento", path));
    return {};
}

// Downloads the executable into the temporary file, checking size and digest as the bytes arrive.
Status download_executable(Context const& ctx, update::Atualizador const& at, update::DocumentoLauncher const& d,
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
    std::int64_t received = 0;
    while (received <= d.Tamanho) {
        auto n = response.read(std::span<char>(buffer.data(), buffer.size()));
        if (!n)
            return discard(n.error());
        if (*n == 0)
            break;
        std::string_view const chunk(buffer.data(), *n);
        if (auto w = file.write(chunk); !w)
            return discard(w.error());
        hash.update(chunk);
        received += static_cast<std::int64_t>(*n);
    }
    response.close();
    if (auto closed = file.close(); !closed)
        return discard(closed.error());
    auto digest = hash.finish();
    if (received != d.Tamanho || !digest || crypto::hex_encode(*digest) != d.SHA256)
        return discard(errorf("%s chegou corrompido", d.Caminho));
    return {};
}

}

LauncherFiles launcher_files(std::string const& exe)
{
    return { exe + ".new", exe + ".new.json", exe + ".new.sig", exe + ".new.baixando", exe + ".old" };
}

Expected<std::string> stage_launcher(Context const& ctx, update::Atualizador const& at, std::string const& exe,
    std::string_view current_version)
{
    std::string const json = TRY(fetch_document(ctx, at, update::k_documento_launcher));
    std::string const sig = TRY(fetch_document(ctx, at, update::k_assinatura_launcher));
    auto const rule = TRY(update::segment_rule(at));
    auto const doc = TRY(update::verifica_documento_launcher(at.Chave, json, sig, rule));
    if (!update::versao_mais_nova(doc.Versao, current_version))
        return std::string();

    LauncherFiles const files = launcher_files(exe);
    // The same version already staged needs nothing more.
    if (auto staged = read_small_file(files.document); staged && *staged == json && check_file(files.staged, doc))
        return doc.Versao;

    remove_staged(files);
    TRY(download_executable(ctx, at, doc, files.download));
    // The document and its signature go first and the executable last: a staged executable is only
    // ever looked at together with what vouches for it.
    auto staged = [&]() -> Status {
        TRY(platform::fs::write_file(files.document, json));
        TRY(platform::fs::write_file(files.signature, sig));
        TRY(platform::make_executable(files.download));
        return platform::fs::rename(files.download, files.staged);
    }();
    if (!staged) {
        (void)platform::fs::remove(files.download);
        remove_staged(files);
        return fail(staged.error());
    }
    return doc.Versao;
}

void stage_launcher_in_background(std::shared_ptr<update::Atualizador const> at, std::string exe, std::string current_version)
{
    std::thread([at = std::move(at), exe = std::move(exe), current_version = std::move(current_version)] {
        Context deadline = Context().with_timeout(k_fetch_deadline);
        auto r = stage_launcher(deadline, *at, exe, current_version);
        deadline.cancel();
        if (!r)
            notef("atualizacao do launcher: %v", r.error());
        else if (r->empty())
            notef("launcher %s: nenhuma versão mais nova publicada", current_version);
        else
            notef("launcher %s preparado; entra no lugar do %s na próxima abertura", *r, current_version);
    }).detach();
}

void apply_staged_launcher(std::string const& exe, crypto::ByteView key, std::string_view current_version,
    std::string const& program, std::vector<std::string> const& args, Replace const& replace)
{
    LauncherFiles const files = launcher_files(exe);
    // Left by the replacement that started this process, or by a download that was cut off.
    (void)platform::fs::remove(files.old);
    (void)platform::fs::remove(files.download);
    if (!platform::fs::stat(files.staged))
        return;

    auto verified = [&]() -> Expected<update::DocumentoLauncher> {
        std::string const json = TRY(read_small_file(files.document));
        std::string const sig = TRY(read_small_file(files.signature));
        // The document was judged with the game folder's record when it was staged; here it only has to
        // be this build's still.
        auto doc = TRY(update::verifica_documento_launcher(key, json, sig, { k_segmento, update::Unbound::Accepted }));
        if (!update::versao_mais_nova(doc.Versao, current_version))
            return fail(errorf("a versão %s não é mais nova que a %s", doc.Versao, current_version));
        TRY(check_file(files.staged, doc));
        return doc;
    }();
    if (!verified) {
        notef("launcher preparado descartado: %v", verified.error());
        remove_staged(files);
        return;
    }
    notef("launcher %s entra no lugar do %s", verified->Versao, current_version);
    // The document and signature are no longer needed once the executable moves.
    (void)platform::fs::remove(files.document);
    (void)platform::fs::remove(files.signature);
    auto r = replace(exe, files.staged, program, args);
    // Only a failure comes back here.
    notef("troca do launcher falhou: %v", r ? Error("a troca voltou sem erro") : r.error());
    remove_staged(files);
}

}
