#pragma once

#include "client-release/delta_publish.h"
#include "core/error.h"
#include "delta/delta_doc.h"
#include "delta/sources.h"
#include "update/update.h"

#include <cstdint>
#include <filesystem>
#include <vector>

// Byte-level patches from earlier releases (delta/patch.h), written into the chunk store and listed
// in delta.json's `remendos`.
namespace cm::release {

// The zstd level of patches. A patch's frames are mostly references into the old file, which every
// level finds; higher levels only squeeze the few new bytes and cost far more time (bench/delta.sh
// prints the figures).
inline constexpr int k_patch_level = 3;

// An earlier release tree and its manifest, already judged with the release key.
struct ReleaseAnterior {
    std::filesystem::path raiz;
    update::Manifesto manifesto;
};

struct RemendosPublicados {
    std::int64_t remendos = 0; // patches listed
    std::int64_t bytes = 0;    // their bytes
};

// For each entry of `doc` (whose chunks `indexed` holds, in the same order) and each release of
// `anteriores` that has another version of the file at the same path, makes the patch from that
// version, stores it in `pedacos` under its digest and lists it in the entry. An earlier file is
// chunked and hashed as it is read; one that does not match its manifest fails the publication. A
// patch no smaller than the new file is left out: the file's chunks or the file itself serve better.
Expected<RemendosPublicados> publica_remendos(delta::DeltaDoc& doc, std::vector<delta::IndexedFile> const& indexed, std::filesystem::path const& saida,
    std::filesystem::path const& pedacos, std::vector<ReleaseAnterior> const& anteriores);

}
