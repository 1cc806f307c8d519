#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/progresso.h"
#include "net/client.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cm::update {

// One file of a release: its manifest path ("/" between parts), the SHA-256 of its content as
// hexadecimal text, and its size in bytes.
struct Arquivo {
    std::string Caminho;
    std::string SHA256;
    std::int64_t Tamanho = 0;
};

// The release manifest: the version label, the manifest path of the game's executable, and the files in
// the order in which they are compared and downloaded.
struct Manifesto {
    std::string Versao;
    std::string Principal;
    std::vector<Arquivo> Arquivos;
};

// "manifesto invalido": a small document too large, a manifest that does not decode or fails a
// structural check. Always returned wrapped.
Error const& ErrManifestoInvalido();

// "manifesto com assinatura invalida": the signature does not decode or does not verify. Always bare.
Error const& ErrAssinaturaInvalida();

// Largest accepted size of "manifest.json" and of "manifest.sig".
inline constexpr std::int64_t k_limite_documento = 1048576;

// The files that differ from the game folder, in manifest order, and the sum of their sizes.
struct Pendencias {
    std::vector<Arquivo> Arquivos;
    std::int64_t Total = 0;
};

// The updater's settings, filled once at start-up and only read afterwards, from any thread.
struct Atualizador {
    std::string Base;                 // base URL of the release documents, ending in "/"
    std::string Pasta;                // the game folder
    std::vector<std::uint8_t> Chave;  // the releases' Ed25519 public key, 32 bytes
    std::shared_ptr<net::Client> Cliente;

    // GET of `nome` under `Base` with "Cache-Control: no-cache". Only a 200 answer is returned, with its
    // body open; any other status closes the body and fails with "servidor respondeu %d para %s".
    Expected<net::Response> get(Context const& ctx, std::string const& nome) const;

    // The whole body of a small document, refused when it is larger than `k_limite_documento`.
    Expected<std::string> baixaPequeno(Context const& ctx, std::string const& nome) const;

    // Fetches "manifest.json" and "manifest.sig" and judges them with `check_release`.
    Expected<update::Manifesto> Manifesto(Context const& ctx) const;

    // One update run: reports "verificando", verifies the manifest, downloads what differs from the
    // game folder, writes "versao.txt" after a run that downloaded something, and reports "pronto".
    Expected<update::Manifesto> Atualiza(Context const& ctx, Avisa const& avisa) const;

    // The entries whose local copy is missing, has another size or another digest. Never fails: a file
    // that cannot be examined counts as pending.
    Expected<Pendencias> Pendentes(update::Manifesto const& m) const;

    // Downloads one entry through "<local path>.baixando", checks its size and digest, and renames it
    // into place. `feito` is the run's bytes-done counter.
    Status baixa(Context const& ctx, Arquivo const& arquivo, std::int64_t& feito, std::int64_t total,
        std::string const& versao, Avisa const& avisa) const;
};

// The structural checks of a decoded manifest; the first failure wraps ErrManifestoInvalido.
Status valida(update::Manifesto const& m);

// Whether a manifest path is safe to use under the game folder on every system the launcher runs on.
bool caminhoSeguro(std::string_view caminho);

// SHA-256 of a file's content as 64 lower-case hexadecimal digits.
Expected<std::string> hashDoArquivo(std::string const& caminho);

// Decodes the manifest's JSON into a new record; a fault wraps ErrManifestoInvalido ("%w: %v").
Expected<update::Manifesto> decode_manifest(std::string_view json);

// Version file of the game folder, and the suffix of a download's temporary file.
inline constexpr char k_arquivo_versao[] = "versao.txt";
inline constexpr char k_sufixo_temporario[] = ".baixando";

}
