#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"

#include <cstdint>
#include <string>
#include <vector>

// The chunk index of one file and the names of the chunk store.
//
// An index is binary: the 8 bytes "CMPEDAC2", then one 40-byte entry per chunk in file order: the
// chunk's length and the size of its stored zstd frame (4 bytes each, little-endian), and the SHA-256
// of its uncompressed bytes. The frame sizes let an update know beforehand the bytes it will fetch.
// It is named, like the chunks, by the SHA-256 of its own bytes.
namespace cm::delta {

struct ChunkEntry {
    std::uint32_t length = 0;
    std::uint32_t frame_size = 0;
    crypto::Sha256Digest sha256 {};

    bool operator==(ChunkEntry const&) const = default;
};

inline constexpr std::size_t k_index_header_size = 8;
inline constexpr std::size_t k_index_entry_size = 40;

// The largest zstd frame an index may give for a chunk of `length` bytes: a frame is never much
// larger than its content, and anything far beyond is not one.
constexpr std::int64_t frame_size_limit(std::uint32_t length) { return std::int64_t { length } + length / 64 + 1024; }

// The largest index a file of `file_size` bytes chunked with `minimum` can have: every chunk but the
// last at least `minimum` bytes long.
constexpr std::int64_t index_size_limit(std::int64_t file_size, std::uint32_t minimum)
{
    return static_cast<std::int64_t>(k_index_header_size) + static_cast<std::int64_t>(k_index_entry_size) * (file_size / minimum + 2);
}

std::string encode_index(std::vector<ChunkEntry> const& chunks);

// Decodes an index and checks it against what delta.json says of the file: every length in
// 1..maximum, every frame size in 1..frame_size_limit(length), and the lengths adding up to
// `file_size`. An index of another format is refused.
Expected<std::vector<ChunkEntry>> decode_index(crypto::ByteView bytes, std::uint32_t maximum, std::int64_t file_size);

// Paths inside the chunk store, with "/" between parts: a chunk at "ab/abcd….zst" and an index at
// "ab/abcd….indice", under a folder of the first two hex digits so that no folder grows too large.
std::string chunk_store_path(std::string const& hex_digest);
std::string index_store_path(std::string const& hex_digest);
// A patch (delta/patch.h) at "ab/abcd….remendo".
std::string patch_store_path(std::string const& hex_digest);

}
