#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "delta/chunker.h"
#include "delta/delta_doc.h"
#include "delta/sources.h"
#include "update/release_check.h"
#include "update/update.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The delta side of a release: the chunk store, the chunk indexes and the signed "delta.json".
namespace cm::release {

inline constexpr char k_delta_json[] = "delta.json";
inline constexpr char k_delta_sig[] = "delta.sig";
// The store's folder in a release tree, and where the server serves it beside the manifest.
inline constexpr char k_pedacos[] = "pedacos";

struct DeltaPublicacao {
    bool ativo = true;                                    // false: --sem-delta, the release as it was before deltas
    std::optional<std::string> pedacos;                   // a store shared across releases; default <saida>/pedacos
    int nivel = 19;                                       // zstd level
    std::int64_t minimo = delta::k_default_delta_minimum; // files below this size are not chunked
    delta::ChunkParams params;
    bool remendos = true; // false: --sem-remendos, no patches from the earlier releases
};

// What the store gained.
struct DeltaPublicado {
    delta::DeltaDoc doc;
    std::int64_t pedacos_novos = 0; // chunks written (others were in the store already)
    std::int64_t bytes_comprimidos = 0;
    std::vector<delta::IndexedFile> indexed; // the chunks of each file of `doc`, in the same order
    std::int64_t remendos = 0;               // patches from earlier releases listed in `doc`
    std::int64_t bytes_remendos = 0;
};

// Chunks every file of the release tree `saida` of at least `o.minimo` bytes, adds the chunks and
// indexes the store lacks (each written under a temporary name and renamed, so a store shared by
// publishers never holds a partial chunk), and returns delta.json's record. Each entry names as its
// sources the other files, of this release or of `earlier` (the release before it), that hold a good
// share of its chunks (delta::chunk_sources). Compression runs on all cores; memory stays within a
// batch of chunks and the files' indexes.
Expected<DeltaPublicado> publica_pedacos(std::filesystem::path const& saida, update::Manifesto const& manifesto,
    std::filesystem::path const& pedacos, DeltaPublicacao const& o, std::vector<delta::IndexedFile> const& earlier = {});

// The chunked files of an earlier release tree, from its delta.json (checked with `chave` and
// `regra`, the segment of the release being published) and the indexes it names, looked for in
// `pedacos` and then in the tree's own store. Nothing when the tree has no delta.json; a file whose
// index is gone or does not check is left out (it is only a hint).
Expected<std::vector<delta::IndexedFile>> le_pedacos_anteriores(std::filesystem::path const& anterior, std::filesystem::path const& pedacos,
    crypto::ByteView chave, update::SegmentRule const& regra);

// Checks a release's delta documents against its manifest and its store: the signature, the segment by
// `regra`, each entry's
// digest and size against the manifest's, every index by its name, every chunk it lists (present,
// decompressing to its length and digest), and the chunks together giving the whole file's digest.
// One line per fault in `problemas`; nothing when the release has no delta.json. Every patch an entry
// lists must be in the store with the size and digest it lists.
struct VerificacaoDelta {
    bool presente = false;
    std::size_t arquivos = 0;
    std::int64_t pedacos = 0;
    std::vector<std::string> problemas;
};
Expected<VerificacaoDelta> verifica_delta(std::filesystem::path const& raiz, std::filesystem::path const& pedacos,
    update::Manifesto const& manifesto, crypto::ByteView chave, update::SegmentRule const& regra);

}
