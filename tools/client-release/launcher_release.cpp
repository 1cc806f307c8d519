#include "client-release/launcher_release.h"

#include "client-release/keys.h"
#include "client-release/release.h"
#include "core/format.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "platform/fs.h"
#include "update/update.h"

#include <filesystem>

namespace cm::release {

namespace stdfs = std::filesystem;

Expected<update::DocumentoLauncher> publica_launcher(PublicacaoLauncher const& p)
{
    if (p.chave_privada.empty())
        return fail("falta a chave privada (--chave-privada)");
    TRY(confere_segmento_publicado(p.segmento));
    if (!update::parse_versao(p.versao))
        return fail(format("a versão do launcher %q não é feita de números separados por pontos", p.versao));
    auto seed = le_chave_privada(p.chave_privada);
    if (!seed)
        return fail(errorf("chave privada ilegível: %w", seed.error()));
    std::error_code ec;
    if (!stdfs::is_regular_file(p.executavel, ec))
        return fail(format("o launcher %q não é um arquivo", p.executavel));
    if (!stdfs::is_directory(p.saida, ec))
        return fail(format("a saída %q não é uma release publicada (uma pasta)", p.saida));

    update::DocumentoLauncher d;
    d.Versao = p.versao;
    d.Segmento = p.segmento;
    // The version is only checked as dotted numbers, so the combined path still goes through the
    // launcher's path rule below. For example, versao "1.4.2" and executavel "/build/cm.exe" give
    // "launcher/1.4.2/cm.exe".
    d.Caminho = "launcher/" + p.versao + "/" + stdfs::path(p.executavel).filename().string();
    if (!update::caminhoSeguro(d.Caminho))
        return fail(format("caminho %q recusado pelo launcher", d.Caminho));
    stdfs::path const destino = stdfs::path(p.saida) / d.Caminho;
    stdfs::create_directories(destino.parent_path(), ec);
    if (ec)
        return fail(format("criar %s: %s", destino.parent_path().string(), ec.message()));
    // overwrite_existing lets the same version be published again over an earlier copy.
    if (!stdfs::copy_file(p.executavel, destino, stdfs::copy_options::overwrite_existing, ec))
        return fail(format("copiar %s: %s", p.executavel, ec.message()));
    // The digest and size are taken from the copy in the tree, so they describe the bytes actually
    // served.
    d.SHA256 = TRY(update::hashDoArquivo(destino.string()));
    d.Tamanho = static_cast<std::int64_t>(stdfs::file_size(destino, ec));
    if (ec)
        return fail(format("ler %s: %s", destino.string(), ec.message()));

    std::string const json = update::texto_do_documento_launcher(d);
    auto assinatura = TRY(crypto::ed25519_sign(*seed, crypto::bytes_of(json)));
    // The document goes through the launcher's own check before it is published.
    auto pub = TRY(crypto::ed25519_public_key(*seed));
    // Unbound::Refused means the document passes only if it names p.segmento. A failure here
    // returns before launcher.json or launcher.sig exists.
    TRY(update::verifica_documento_launcher(pub, json, crypto::base64_encode(assinatura), { p.segmento, update::Unbound::Refused }));
    TRY(platform::fs::write_file((stdfs::path(p.saida) / update::k_documento_launcher).string(), json));
    // The signature is written after the document, as base64 with a trailing newline.
    TRY(platform::fs::write_file((stdfs::path(p.saida) / update::k_assinatura_launcher).string(), crypto::base64_encode(assinatura) + "\n"));
    return d;
}

}
