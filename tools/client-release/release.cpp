/*
 * Publishes a folder as a signed release tree, and verifies a published tree offline. publica
 * first checks everything that could refuse the release: options, key, earlier releases, file
 * names and the output location. Only then does it copy each file while hashing it, build the
 * manifest, and optionally add chunks, patches and a signed delta.json. manifest.json and
 * manifest.sig are written last, and a scope guard clears the output on any failure before that.
 * verifica runs the launcher's own check on the two documents. It then compares every listed file
 * by stat, size and hash, collecting problems instead of stopping, and appends the delta's
 * problems. le_duracao, texto_do_manifesto and the segment and key decoders serve both paths and
 * the command line.
 */
#include "client-release/release.h"

#include "client-release/keys.h"
#include "client-release/patch_publish.h"
#include "core/format.h"
#include "core/json_text.h"
#include "core/rfc3339.h"
#include "core/scope_guard.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "delta/zstd.h"
#include "platform/fs.h"
#include "update/release_check.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

namespace cm::release {

namespace stdfs = std::filesystem;

namespace {

// These two names are reserved, and confere_caminhos refuses a release file that would take either
// one.
constexpr char k_manifesto[] = "manifest.json";
constexpr char k_assinatura[] = "manifest.sig";

Error fs_error(std::string_view what, stdfs::path const& path, std::error_code ec)
{
    return Error(format("%s %s: %s", what, path.string(), ec.message()));
}

// The release's files under `pasta`: regular files (links to them included), with their manifest
// paths. Anything else that isn't a directory is refused: a link to a folder or a special file would
// otherwise be left out of the release without a word.
Expected<std::vector<std::string>> lista_arquivos(stdfs::path const& pasta)
{
    std::vector<std::string> caminhos;
    std::error_code ec;
    // The error-code overloads keep filesystem failures as errors instead of exceptions.
    stdfs::recursive_directory_iterator it(pasta, ec);
    if (ec)
        return fail(fs_error("ler a pasta", pasta, ec));
    for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            return fail(fs_error("ler a pasta", pasta, ec));
        stdfs::path const& p = it->path();
        // symlink_status does not follow links, so only real directories are skipped, and the
        // iterator does not descend into linked ones. A link to a folder reaches the next test,
        // whose followed status is not a regular file, and is refused.
        auto const status = it->symlink_status(ec);
        if (ec)
            return fail(fs_error("ler", p, ec));
        if (stdfs::is_directory(status))
            continue;
        if (!stdfs::is_regular_file(it->status(ec)) || ec)
            return fail(format("%q não é um arquivo comum nem uma pasta", p.string()));
        // For example, "<pasta>/bin/game.exe" becomes "bin/game.exe", always with '/' separators.
        caminhos.push_back(p.lexically_relative(pasta).generic_string());
    }
    // An error from the last increment ends the loop before the check inside it runs, so it is
    // checked again here.
    if (ec)
        return fail(fs_error("ler a pasta", pasta, ec));
    // std::string compares as unsigned bytes, which is the order the manifest lists.
    std::sort(caminhos.begin(), caminhos.end());
    return caminhos;
}

Status confere_caminhos(std::vector<std::string> const& caminhos, std::string const& principal, bool com_delta)
{
    // The launcher's own rule for the names, before anything is written.
    update::ReleasePaths nomes;
    for (auto const& c : caminhos) {
        if (!update::caminhoSeguro(c))
            return fail(format("caminho %q recusado: o launcher não o aceita (nome de dispositivo do Windows, \":\", \"\\\" ou elemento inválido)", c));
        TRY(nomes.add(c));
        if (c == k_manifesto || c == k_assinatura)
            return fail(format("caminho %q tem o nome de um documento da release", c));
        // These names are reserved only when a delta is published. With --sem-delta, such files
        // are ordinary release files.
        if (com_delta && (c == k_delta_json || c == k_delta_sig || c.starts_with(std::string(k_pedacos) + "/")))
            return fail(format("caminho %q coincide com os documentos ou a pasta pedacos/ do delta (publique com --sem-delta)", c));
    }
    // The principal is compared byte for byte with the listed paths, so "bin\\game.exe" does not
    // match "bin/game.exe".
    if (std::find(caminhos.begin(), caminhos.end(), principal) == caminhos.end())
        return fail(format("principal %q não está entre os arquivos da pasta", principal));
    return {};
}

// Copies one file while hashing it; returns its entry.
Expected<update::Arquivo> copia(stdfs::path const& origem, stdfs::path const& destino, std::string const& caminho, std::vector<char>& buffer)
{
    TRY(platform::fs::create_directories(destino.parent_path().string()));
    auto in = TRY(platform::fs::open_read(origem.string()));
    auto out = TRY(platform::fs::create(destino.string()));
    crypto::Sha256 sha;
    std::int64_t tamanho = 0;
    for (;;) {
        std::size_t n = TRY(in.read(buffer));
        if (n == 0)
            break;
        std::span<char const> chunk(buffer.data(), n);
        TRY(out.write(chunk));
        sha.update(crypto::ByteView(reinterpret_cast<std::uint8_t const*>(chunk.data()), n));
        tamanho += static_cast<std::int64_t>(n);
    }
    // The output is closed before the digest is returned, so a failed flush stops the publication.
    TRY(out.close());
    auto digest = TRY(sha.finish());
    return update::Arquivo { caminho, crypto::hex_encode(digest), tamanho };
}

// Reading stops as soon as the text passes the launcher's limit. At most one 64 KiB block beyond
// the limit is read.
Expected<std::string> le_documento(stdfs::path const& path)
{
    auto in = TRY(platform::fs::open_read(path.string()));
    std::string out;
    std::vector<char> buffer(65536);
    for (;;) {
        std::size_t n = TRY(in.read(buffer));
        if (n == 0)
            break;
        out.append(buffer.data(), n);
        if (static_cast<std::int64_t>(out.size()) > update::k_limite_documento)
            return fail(format("%s grande demais: o launcher aceita até %d bytes", path.filename().string(), update::k_limite_documento));
    }
    return out;
}

// An earlier release tree of the publisher's, judged by its signature with `chave`, its structure and
// its segment (that of the release being published, or none); its expiry does not matter, since only
// its sequence is wanted.
Expected<update::Manifesto> le_release(std::string const& destino, crypto::ByteView chave, update::SegmentRule const& regra)
{
    stdfs::path const raiz(destino);
    auto json = TRY(le_documento(raiz / k_manifesto));
    auto sig = TRY(le_documento(raiz / k_assinatura));
    // check_signed checks the signature, structure and segment but not the time, so an expired
    // earlier release still serves.
    auto manifesto = update::check_signed(json, sig, chave, regra);
    // A wrong key gets its own message, because it is the likely mistake when pointing at another
    // publisher's tree.
    if (!manifesto && manifesto.error().same(update::ErrAssinaturaInvalida()))
        return fail(format("a release anterior em %q não foi assinada com esta chave", destino));
    if (!manifesto)
        return fail(errorf("release anterior em %q: %w", destino, manifesto.error()));
    return std::move(*manifesto);
}

}

std::string texto_do_manifesto(update::Manifesto const& m)
{
    // Optional fields are left out entirely when absent. Each file entry sits on its own line, for
    // example {"caminho":"bin/game.exe","sha256":"…","tamanho":1234}.
    std::string out = "{\"versao\":" + json_quote(m.Versao) + ",\"principal\":" + json_quote(m.Principal);
    if (m.Segmento)
        out += ",\"segmento\":" + json_quote(*m.Segmento);
    if (m.Sequencia)
        out += ",\"sequencia\":" + std::to_string(*m.Sequencia);
    if (!m.Expira.empty())
        out += ",\"expira\":" + json_quote(m.Expira);
    if (!m.Espelhos.empty()) {
        out += ",\"espelhos\":[";
        for (std::size_t i = 0; i < m.Espelhos.size(); ++i)
            out += (i > 0 ? "," : "") + json_quote(m.Espelhos[i]);
        out += "]";
    }
    out += ",\"arquivos\":[\n";
    for (std::size_t i = 0; i < m.Arquivos.size(); ++i) {
        auto const& a = m.Arquivos[i];
        out += "{\"caminho\":" + json_quote(a.Caminho) + ",\"sha256\":" + json_quote(a.SHA256) + ",\"tamanho\":" + std::to_string(a.Tamanho) + "}";
        out += i + 1 < m.Arquivos.size() ? ",\n" : "\n";
    }
    out += "]}\n";
    return out;
}

Status confere_segmento_publicado(std::string_view segmento)
{
    // Every publishing mode requires a segment. The launcher's character rule decides validity.
    if (segmento.empty())
        return fail("falta o segmento da release (--segmento), como windows-amd64 ou linux-amd64");
    if (!update::segmento_valido(segmento))
        return fail(format("segmento %q inválido: use letras minúsculas, dígitos, \"-\", \"_\" e \".\", como windows-amd64", segmento));
    return {};
}

Expected<crypto::Bytes> decodifica_chave_publica(std::string_view texto)
{
    auto bytes = update::decode_public_key(texto);
    // 44 base64 characters is the padded encoding of 32 bytes.
    if (!bytes)
        return fail("chave pública inválida: esperados 44 caracteres base64 de uma chave de 32 bytes");
    return std::move(*bytes);
}

Expected<std::chrono::seconds> le_duracao(std::string_view texto)
{
    // Parses sums of number-and-unit pairs. For example, "1d12h" is 1×86400 + 12×3600 = 129600
    // seconds.
    auto invalida = [&] { return fail(format("duração %q inválida: use números com unidade, como 30d, 12h, 1d12h, 90m ou 2w", texto)); };
    if (texto.empty())
        return invalida();
    // Ten years is far beyond any sensible validity, and keeps every sum well inside 64 bits.
    constexpr std::int64_t k_maximo = std::int64_t { 10 } * 366 * 86400;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < texto.size();) {
        std::int64_t n = 0;
        std::size_t const inicio = i;
        // Digits beyond the maximum keep n just above it, so a long number reads as too long.
        for (; i < texto.size() && texto[i] >= '0' && texto[i] <= '9'; ++i)
            n = std::min(n * 10 + (texto[i] - '0'), k_maximo + 1);
        // The input is refused when there are no digits, when digits reach the end with no unit
        // (as in "30"), or when a part is zero (as in "1d0h").
        if (i == inicio || i == texto.size() || n == 0)
            return invalida();
        std::int64_t unidade = 0;
        switch (texto[i++]) {
        case 'w':
            unidade = 7 * 86400;
            break;
        case 'd':
            unidade = 86400;
            break;
        case 'h':
            unidade = 3600;
            break;
        case 'm':
            unidade = 60;
            break;
        case 's':
            unidade = 1;
            break;
        default:
            return invalida();
        }
        // Dividing before multiplying keeps n × unidade from overflowing, even for a clamped n.
        if (n > k_maximo / unidade)
            return fail(format("duração %q longa demais: o máximo são 10 anos", texto));
        total += n * unidade;
        if (total > k_maximo)
            return fail(format("duração %q longa demais: o máximo são 10 anos", texto));
    }
    return std::chrono::seconds(total);
}

Expected<Publicado> publica(Publicacao const& p)
{
    // Missing options are reported before the key or any folder is touched.
    if (p.versao.empty())
        return fail("falta a versão da release (--versao)");
    if (p.pasta.empty())
        return fail("falta a pasta a publicar (--pasta)");
    if (p.saida.empty())
        return fail("falta a pasta de saída (--saida)");
    if (p.chave_privada.empty())
        return fail("falta a chave privada (--chave-privada)");
    TRY(confere_segmento_publicado(p.segmento));
    TRY(update::confere_espelhos(p.espelhos));
    // An earlier release names this segment or none: its sequence and its chunks are this segment's.
    update::SegmentRule const regra { p.segmento, update::Unbound::Accepted };
    auto seed = le_chave_privada(p.chave_privada);
    if (!seed)
        return fail(errorf("chave privada ilegível: %w", seed.error()));

    // The publishing time is read once: the default sequence and the expiry both count from it.
    auto const agora = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::optional<std::chrono::seconds> validade;
    if (p.expira)
        validade = TRY(le_duracao(*p.expira));
    // Without an earlier release, the sequence is the publishing time in Unix seconds.
    std::int64_t sequencia = agora.time_since_epoch().count();
    auto const pub = TRY(crypto::ed25519_public_key(*seed));
    // Every earlier release a patch starts from, the first one included, judged before anything is written.
    std::vector<ReleaseAnterior> remendar;
    // Earlier releases are read for patches only when the delta and patches are both on. The first
    // one is read again below for its sequence, even when no patches are made.
    if (p.anterior && p.delta.ativo && p.delta.remendos) {
        remendar.push_back({ *p.anterior, TRY(le_release(*p.anterior, pub, regra)) });
        for (auto const& outra : p.mais_anteriores)
            remendar.push_back({ outra, TRY(le_release(outra, pub, regra)) });
    }
    if (p.anterior) {
        auto anterior = TRY(le_release(*p.anterior, pub, regra));
        if (anterior.Sequencia) {
            // Refusing at the maximum keeps the + 1 below from overflowing.
            if (*anterior.Sequencia == std::numeric_limits<std::int64_t>::max())
                return fail(format("a release anterior em %q já tem a maior sequência possível", *p.anterior));
            sequencia = *anterior.Sequencia + 1;
        }
    }

    std::error_code ec;
    // canonical requires the folder to exist. The output uses weakly_canonical because it may not
    // exist yet.
    stdfs::path const pasta = stdfs::canonical(p.pasta, ec);
    if (ec || !stdfs::is_directory(pasta))
        return fail(format("a pasta a publicar %q não é uma pasta legível", p.pasta));
    stdfs::path const saida = stdfs::weakly_canonical(stdfs::absolute(p.saida), ec);
    if (ec)
        return fail(fs_error("saída", p.saida, ec));
    // Paths are compared component by component. With pasta "/a/b", "/a/b/c" and "/a/b" itself are
    // inside, but "/a/bc" is not.
    auto const dentro = [&pasta](stdfs::path const& path) {
        return std::mismatch(pasta.begin(), pasta.end(), path.begin(), path.end()).first == pasta.end();
    };
    if (dentro(saida))
        return fail(format("a saída %q fica dentro da pasta a publicar", p.saida));
    stdfs::path pedacos = saida / k_pedacos;
    if (p.delta.ativo && p.delta.pedacos) {
        pedacos = stdfs::weakly_canonical(stdfs::absolute(*p.delta.pedacos), ec);
        if (ec)
            return fail(fs_error("pedaços", *p.delta.pedacos, ec));
        if (dentro(pedacos))
            return fail(format("a pasta de pedaços %q fica dentro da pasta a publicar", *p.delta.pedacos));
    }
    if (p.delta.ativo && (p.delta.nivel < delta::k_zstd_level_min || p.delta.nivel > delta::k_zstd_level_max))
        return fail(format("nível de compressão %d fora de %d..%d", p.delta.nivel, delta::k_zstd_level_min, delta::k_zstd_level_max));
    // symlink_status also sees a dangling link. An existing output must be a directory and must be
    // empty.
    bool const existe = stdfs::exists(stdfs::symlink_status(saida, ec));
    if (existe && (!stdfs::is_directory(saida, ec) || !stdfs::is_empty(saida, ec)))
        return fail(format("a saída %q já existe e não é uma pasta vazia", p.saida));

    auto caminhos = TRY(lista_arquivos(pasta));
    // File names are judged before the earlier release's chunks are read and before the output is
    // created.
    TRY(confere_caminhos(caminhos, p.principal, p.delta.ativo));
    // The earlier release's chunked files: where a file's chunks may already lie in a player's folder.
    std::vector<delta::IndexedFile> anteriores;
    if (p.delta.ativo && p.anterior)
        anteriores = TRY(le_pedacos_anteriores(*p.anterior, pedacos, pub, regra));

    // From here on the output is written; every failure removes it again.
    if (!existe && !stdfs::create_directories(saida, ec))
        return fail(fs_error("criar", saida, ec));
    // An output created here is removed whole. One that existed empty is emptied again. A
    // --pedacos store outside the output is not touched.
    ArmedScopeGuard remove_output([&saida, created = !existe] {
        std::error_code ignored;
        if (created) {
            stdfs::remove_all(saida, ignored);
            return;
        }
        for (auto const& e : stdfs::directory_iterator(saida, ignored))
            stdfs::remove_all(e.path(), ignored);
    });

    Publicado r;
    r.manifesto.Versao = p.versao;
    r.manifesto.Principal = p.principal;
    r.manifesto.Segmento = p.segmento;
    r.manifesto.Sequencia = sequencia;
    r.manifesto.Espelhos = p.espelhos;
    if (validade)
        r.manifesto.Expira = format_rfc3339_utc(agora + *validade);
    // The 1 MiB buffer is shared by every file copied.
    std::vector<char> buffer(1 << 20);
    for (auto const& c : caminhos) {
        auto a = TRY(copia(pasta / c, saida / c, c, buffer));
        r.bytes += a.Tamanho;
        r.manifesto.Arquivos.push_back(std::move(a));
    }
    // The manifest is validated before any chunk or patch is made from it.
    TRY(update::valida(r.manifesto));
    if (p.delta.ativo) {
        auto d = TRY(publica_pedacos(saida, r.manifesto, pedacos, p.delta, anteriores));
        auto const remendos = TRY(publica_remendos(d.doc, d.indexed, saida, pedacos, remendar));
        d.remendos = remendos.remendos;
        d.bytes_remendos = remendos.bytes;
        // delta.json is written only when some file was chunked. Otherwise r.delta stays empty,
        // and no delta line is printed.
        if (!d.doc.files.empty()) {
            std::string const delta_json = delta::encode_delta_doc(d.doc);
            if (static_cast<std::int64_t>(delta_json.size()) > delta::k_delta_doc_limit)
                return fail(format("delta.json teria %d bytes; o launcher aceita até %d", delta_json.size(), delta::k_delta_doc_limit));
            auto delta_sig = TRY(crypto::ed25519_sign(*seed, crypto::bytes_of(delta_json)));
            TRY(platform::fs::write_file((saida / k_delta_json).string(), delta_json));
            TRY(platform::fs::write_file((saida / k_delta_sig).string(), crypto::base64_encode(delta_sig) + "\n"));
            r.delta = std::move(d);
        }
    }
    std::string const json = texto_do_manifesto(r.manifesto);
    if (static_cast<std::int64_t>(json.size()) > update::k_limite_documento)
        return fail(format("manifest.json teria %d bytes; o launcher aceita até %d", json.size(), update::k_limite_documento));
    // The signature covers exactly the text written, including its final newline.
    auto assinatura = TRY(crypto::ed25519_sign(*seed, crypto::bytes_of(json)));
    // The signature goes last: a tree without it is never taken for a release.
    TRY(platform::fs::write_file((saida / k_manifesto).string(), json));
    TRY(platform::fs::write_file((saida / k_assinatura).string(), crypto::base64_encode(assinatura) + "\n"));
    // The guard is disarmed only after both documents are on disk.
    remove_output.disarm();
    return r;
}

Expected<Verificacao> verifica(std::string const& destino, crypto::ByteView chave, std::optional<std::string> const& pedacos,
    std::optional<std::string> const& segmento)
{
    stdfs::path const raiz(destino);
    auto json = TRY(le_documento(raiz / k_manifesto));
    auto sig = TRY(le_documento(raiz / k_assinatura));
    // With a segment given, the manifest must name it. Without one, any segment or none passes.
    update::SegmentRule const regra { segmento, segmento ? update::Unbound::Refused : update::Unbound::Accepted };
    // The current time is passed in, so an expired release fails here just as the launcher would
    // refuse it.
    auto manifesto = update::check_release(json, sig, chave, regra, std::chrono::system_clock::now());
    // Decoding the signature separately tells malformed base64 apart from a valid signature under
    // another key.
    if (!manifesto && manifesto.error().same(update::ErrAssinaturaInvalida())) {
        // The verdict is the launcher's; what follows only names its cause for the publisher.
        if (auto assinatura = update::decode_signature(sig); !assinatura)
            return fail(format("manifest.sig não é base64 válido: %v", assinatura.error()));
        return fail("a assinatura de manifest.json não confere com a chave");
    }

    Verificacao v;
    v.manifesto = TRY(std::move(manifesto));
    // Each file yields at most one problem. The hash is computed only when the file exists, is not
    // a folder and has the listed size.
    for (auto const& a : v.manifesto.Arquivos) {
        v.bytes += a.Tamanho;
        std::string const local = (raiz / a.Caminho).string();
        auto info = platform::fs::stat(local);
        if (!info) {
            v.problemas.push_back(format("%s: não está na árvore (%v)", a.Caminho, info.error()));
            continue;
        }
        if (info->is_directory) {
            v.problemas.push_back(format("%s: é uma pasta", a.Caminho));
            continue;
        }
        if (info->size != a.Tamanho) {
            v.problemas.push_back(format("%s: tem %d bytes, o manifesto diz %d", a.Caminho, info->size, a.Tamanho));
            continue;
        }
        auto hash = update::hashDoArquivo(local);
        if (!hash)
            v.problemas.push_back(format("%s: %v", a.Caminho, hash.error()));
        else if (*hash != a.SHA256)
            v.problemas.push_back(format("%s: o conteúdo não confere com o sha256 do manifesto", a.Caminho));
    }
    // delta.json is of the manifest's segment; under an unbound manifest, of any.
    update::SegmentRule regra_delta = regra;
    if (v.manifesto.Segmento)
        regra_delta = { v.manifesto.Segmento, update::Unbound::Refused };
    // --pedacos replaces the chunk folder that would otherwise be "pedacos" inside the tree.
    v.delta = TRY(verifica_delta(raiz, pedacos ? stdfs::path(*pedacos) : raiz / k_pedacos, v.manifesto, chave, regra_delta));
    // The delta problems go last, which main relies on to count file problems separately.
    v.problemas.insert(v.problemas.end(), v.delta.problemas.begin(), v.delta.problemas.end());
    return v;
}

}
