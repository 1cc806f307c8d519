#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "delta/chunker.h"
#include "delta/index.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// "delta.json": the release's list of chunked files, signed like the manifest ("delta.sig"). A
// launcher that knows nothing of it keeps fetching whole files; one that does uses an entry only when
// its digest is the manifest's for the same path.
//
//   {"versao":"1.2","segmento":"windows-amd64","arquivos":[
//   {"caminho":"dados/mundo.pak","sha256":"…","tamanho":123,
//    "pedacos":{"minimo":16384,"medio":65536,"maximo":262144},"indice":"…",
//    "fontes":["dados/mundo_antigo.pak"],
//    "remendos":[{"de":"…","de_tamanho":120,"sha256":"…","tamanho":4567}]}
//   ]}
//
// `indice` is the SHA-256 of the file's chunk index, which is also its name in the chunk store.
// `fontes`, when present, names other files of a game folder that hold a good share of the file's
// chunks: files of this release, or of the release before it, chunked with the same parameters (a
// file renamed, or content moved from one archive to another). An updater chunks those it finds
// besides the file's own old copy. `segmento`, the platform the release is for, is judged as the
// manifest's (update/release_check.h); documents published before it existed lack it.
//
// `remendos`, when present, lists byte-level patches (delta/patch.h) to the file from earlier versions
// of it: `de` and `de_tamanho` are the digest and size of the earlier version, `sha256` and `tamanho`
// those of the patch, which the store keeps under its own digest as it keeps chunks
// ("ab/abcd….remendo"); the file it gives is the entry's own `sha256`. Launchers that predate the
// member ignore it, as they ignore every unknown member, and keep using chunks.
namespace cm::delta {

// Files below this size are published whole by default, and the updater never asks for the delta
// documents for them alone: for a file of a few chunks, the extra requests cost more than they save.
inline constexpr std::int64_t k_default_delta_minimum = 1024 * 1024;

// Most other files one entry may name as sources of its chunks.
inline constexpr std::size_t k_max_sources = 16;

// Most patches one entry may list: one per earlier release a publisher still serves.
inline constexpr std::size_t k_max_patches = 8;

// Largest accepted size of "delta.json".
inline constexpr std::int64_t k_delta_doc_limit = 16 * 1024 * 1024;

// A patch to a file from one earlier version of it.
struct PatchRef {
    std::string old_sha256; // lower-case hex
    std::int64_t old_size = 0;
    std::string sha256; // of the patch's bytes, lower-case hex; also its name in the store
    std::int64_t size = 0;

    bool operator==(PatchRef const&) const = default;
};

struct DeltaFile {
    std::string path;
    std::string sha256; // lower-case hex, as in the manifest
    std::int64_t size = 0;
    ChunkParams params;
    std::string index_sha256;         // lower-case hex
    std::vector<std::string> sources; // other files that hold some of its chunks, the most useful first
    std::vector<PatchRef> patches {}; // from earlier versions, at most k_max_patches, no old digest twice

    bool operator==(DeltaFile const&) const = default;
};

struct DeltaDoc {
    std::string version;
    std::vector<DeltaFile> files;
    std::optional<std::string> segment; // nothing when the document names none
};

std::string encode_delta_doc(DeltaDoc const& doc);

// Decodes and checks: `segmento`, when present, is text; lower-case 64-digit digests, sizes of at least 0, parameters that pass
// check_params, no path twice, at most k_max_sources sources per file, none of them twice or the file's
// own path, at most k_max_patches patches, none of them for the same old digest as another. Unknown members are ignored, so later releases may add some.
Expected<DeltaDoc> decode_delta_doc(std::string_view json);

// The largest index the entry's file can have (index_size_limit).
inline std::int64_t index_size_limit(DeltaFile const& f) { return index_size_limit(f.size, f.params.minimum); }

// The chunks of the entry's index, from its bytes: refused when the bytes are not the index the entry
// names ("o índice não confere com o seu nome") or do not decode to chunks of the file ("índice
// inválido: …").
Expected<std::vector<ChunkEntry>> check_index(crypto::ByteView bytes, DeltaFile const& f);

}
