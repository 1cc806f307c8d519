#pragma once

#include "delta/chunker.h"
#include "delta/index.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Which other files of a game folder are worth chunking for a file's delta: a publisher knows every
// chunk of the release and of the one before it, and lists, for each chunked file, the files that
// hold a good share of its chunks (delta.json's `fontes`).
namespace cm::delta {

// A chunked file and its chunks, in file order.
struct IndexedFile {
    std::string path;
    std::int64_t size = 0;
    ChunkParams params;
    std::vector<ChunkEntry> chunks;
};

// A source is read whole to find its chunks, which costs far less than fetching the same bytes: a file
// is listed when the chunks it shares with the file make up at least 1/k_source_share of it.
inline constexpr std::int64_t k_source_share = 16;

// For each file of `files`, the paths of the other files of `files` and `earlier` that hold some of
// its chunks, chunked with the same parameters, most shared bytes first (then by path), at most
// k_max_sources of them, never the file's own path. Chunks that the file's own earlier copy (the same
// path in `earlier`) holds count for no source: an updater reads that copy first. A path in both lists
// counts once, with the larger share. Memory: one entry per distinct chunk of all files.
std::vector<std::vector<std::string>> chunk_sources(std::span<IndexedFile const> files, std::span<IndexedFile const> earlier);

}
