#pragma once

#include "client-release/delta_publish.h"
#include "core/error.h"
#include "crypto/bytes.h"
#include "update/update.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Publishing a folder as a signed release tree, and checking such a tree offline.
namespace cm::release {

struct Publicacao {
    std::string chave_privada; // PEM file of the signing key
    std::string pasta;         // the folder to publish
    std::string versao;
    std::string principal; // manifest path of the game's executable
    std::string saida;     // where the release tree is written; must not exist or be empty
    // The platform the release is for ("windows-amd64"), signed into the manifest and delta.json; a
    // launcher takes only its own segment's release (update/release_check.h).
    std::string segmento;
    // An earlier release tree of the same segment, signed with the same key: the new release's
    // `sequencia` is one more than its own. Without it (or when it has none) the sequence is the
    // publishing time in seconds since 1970.
    std::optional<std::string> anterior;
    // How long the manifest stays valid ("30d", "12h", "1d12h", "90m", "3600s", "2w"); nothing: for ever.
    std::optional<std::string> expira;
    DeltaPublicacao delta;
    // Other HTTPS origins that serve this same release tree ("https://host[:port]"), signed into the
    // manifest as `espelhos`; none leaves the member out (update::confere_espelhos).
    std::vector<std::string> espelhos;
    // Older release trees of the same segment and key, after `anterior`, newest first: like it, each
    // gets patches to the files that changed since (client-release/patch_publish.h); only `anterior`
    // gives the sequence and the chunk sources.
    std::vector<std::string> mais_anteriores {};
};

// A duration as `Publicacao::expira` writes it: one or more positive whole numbers, each followed by
// its unit (w, d, h, m, s).
Expected<std::chrono::seconds> le_duracao(std::string_view texto);

// What a publication wrote.
struct Publicado {
    update::Manifesto manifesto;
    std::int64_t bytes = 0;
    std::optional<DeltaPublicado> delta; // when delta.json was written
};

// Walks the folder (files only, sorted by the bytes of their paths), copies every file to the output at
// its manifest path while hashing it, and writes "manifest.json" and "manifest.sig". Every refusal
// (unreadable key, empty version, malformed segment, an earlier release of another segment, unsafe
// path, unknown principal, a mirror that is not an HTTPS origin or is listed twice, non-empty output)
// comes before
// anything is written; a failure afterwards removes what was written (chunks added to a shared store
// stay: they are named by their content and harm nothing). Unless `p.delta` is off, files of at least
// its `minimo` go into the chunk store and "delta.json" and "delta.sig" list them; a release with no
// such file gets neither. The manifest's signature is written last of all.
Expected<Publicado> publica(Publicacao const& p);

// The manifest's bytes: UTF-8 JSON with the members versao, principal, segmento, sequencia, expira and
// espelhos (when the record has them) and arquivos (caminho, sha256, tamanho), one file per line.
std::string texto_do_manifesto(update::Manifesto const& m);

// Whether `segmento` may be published: present and well formed (update::segmento_valido); the error
// says what a segment looks like.
Status confere_segmento_publicado(std::string_view segmento);

// Decodes a release public key as the launcher does (update::decode_public_key), with the tool's text.
Expected<crypto::Bytes> decodifica_chave_publica(std::string_view texto);

struct Verificacao {
    update::Manifesto manifesto;
    std::int64_t bytes = 0;
    std::vector<std::string> problemas; // one line per file that doesn't match the manifest, or per delta fault
    VerificacaoDelta delta;
};

// Checks a published tree: its two documents with update::check_release, exactly as the launcher
// judges them, then every listed file's size and digest. A tree whose documents fail is an error; files that don't
// match are listed in `problemas`.
// With `segmento`, the documents must name that segment (as a folder that installed one requires);
// without it, any well-formed segment or none, and delta.json must name the manifest's.
// The release's delta documents and store (`pedacos`, default <destino>/pedacos) are checked too.
Expected<Verificacao> verifica(std::string const& destino, crypto::ByteView chave, std::optional<std::string> const& pedacos = std::nullopt,
    std::optional<std::string> const& segmento = std::nullopt);

}
