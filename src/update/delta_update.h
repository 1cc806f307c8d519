#pragma once

#include "core/context.h"
#include "core/error.h"
#include "crypto/sha256.h"
#include "delta/delta_doc.h"
#include "delta/index.h"
#include "update/state_record.h"
#include "update/update.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Updating a file from the chunks of its old copy and the chunks the server's store adds. Every step
// may fail; the caller then fetches the whole file as before, so a bad delta never fails a run that
// whole files could finish.
namespace cm::update {

// "delta.json" and "delta.sig" of the release, judged with the release key. Nothing when the server has
// none, or they fail (each case with a log line).
std::optional<delta::DeltaDoc> load_delta_doc(Context const& ctx, Atualizador const& at);

// The entry of `doc` for `arquivo`, when it lists the same path with the manifest's digest and size.
delta::DeltaFile const* delta_entry(delta::DeltaDoc const& doc, Arquivo const& arquivo);

// The patch of `entry` that starts from the file's copy on disk: the copy's size is the patch's old
// size and its digest the old digest, as `previous` vouches for (the same file it verified, not racy)
// or, failing that, as hashing the copy shows. Nothing when no patch fits (with a log line when the
// entry had some), or when the run ends.
std::optional<delta::PatchRef> choose_patch(Context const& ctx, Atualizador const& at, Arquivo const& arquivo, delta::DeltaFile const& entry,
    StateRecord const& previous);

// Fetches the patch through the transfer engine into a temporary beside the file (its bytes counted in
// `feito`), applies it to the copy on disk into the file's temporary, one window of the copy at a time
// read at its offset, then checks the new file's size and digest and flushes it for the commit phase.
// On failure the temporaries are removed and the copy on disk stays as it was.
Status apply_patch(Context const& ctx, Atualizador const& at, Arquivo const& arquivo, delta::PatchRef const& patch, std::int64_t& feito,
    std::int64_t& total, std::string const& text, Avisa const& avisa);

// What one file's delta needs: its chunk index, and where each chunk that is already on the disk lies.
struct DeltaPlan {
    Arquivo arquivo;
    delta::DeltaFile entry;
    std::vector<delta::ChunkEntry> chunks;
    struct Local {
        std::size_t source = 0; // index into `sources`
        std::int64_t offset = 0;
    };
    std::map<crypto::Sha256Digest, Local> local;
    std::vector<std::string> sources;
    bool partial_is_source = false; // the last source is the file's partial (of other content: one of the same resumes instead)
    std::int64_t to_fetch = 0;      // bytes of the stored frames of the chunks that are not on the disk
};

// Fetches and checks the file's index, then chunks the old copy, the other files of the folder that the
// entry names as sources and the resumable partial to find the chunks already on the disk, until every
// chunk is found or they are all read. Memory: the index and one entry per chunk found, never a file.
Expected<DeltaPlan> plan_delta(Context const& ctx, Atualizador const& at, Arquivo const& arquivo, delta::DeltaFile const& entry);

// Writes the file's temporary from local chunks and fetched ones (each checked against its digest after
// decompression), then checks the whole file's size and digest and flushes it for the commit phase.
// With `limits.parallel_transfers` above 1, up to that many chunks are fetched at once on threads and
// connections of their own, a bounded number ahead of the writer; the calling thread writes them in
// order and alone reports. `feito` grows by the bytes of each fetched chunk, and never goes back. On failure the temporary is
// removed and a partial that served as a source is put back.
Status apply_delta(Context const& ctx, Atualizador const& at, DeltaPlan const& plan, std::int64_t& feito, std::int64_t total,
    std::string const& text, Avisa const& avisa);

}
