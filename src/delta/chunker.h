#pragma once

#include "core/error.h"
#include "crypto/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Content-defined chunking with a gear hash (FastCDC, Xia et al., USENIX ATC 2016) rolled over the
// bytes after the minimum size, under one of two cut rules (ChunkRule). The same bytes give the same
// chunks on every platform: the gear table comes from a fixed seed, and the masks and the threshold
// from fixed rules, all below, and all part of the release format (a publisher and every launcher must
// agree on them).
namespace cm::delta {

enum class ChunkRule : std::uint8_t {
    // FastCDC's normalised chunking: a stricter mask before the average size and a looser one after
    // it. Chunk sizes crowd around the average, but whether a point is a cut depends on its distance
    // from the chunk's start, so after an insertion or a deletion the cuts take several chunks to fall
    // back on the old ones. The rule of the first releases with chunks; a delta.json that names no rule
    // means it.
    normalized,
    // One test from the minimum to the maximum: the hash below a threshold set so that chunks of
    // random data average `average` bytes. A point is a cut or not whatever the chunk's start (past the
    // minimum), so the cuts after an edit fall back on the old ones, mostly at the first old cut past
    // it: an edit costs the chunk it falls in and the chunks its new bytes make.
    threshold,
};

// The chunking parameters a release records. `average` is a power of two.
struct ChunkParams {
    std::uint32_t minimum = 16 * 1024;
    std::uint32_t average = 64 * 1024;
    std::uint32_t maximum = 256 * 1024;
    ChunkRule rule = ChunkRule::threshold;

    bool operator==(ChunkParams const&) const = default;
};

// The parameters of the first releases with chunks, before the rule was recorded.
inline constexpr ChunkParams k_normalized_params { 16 * 1024, 64 * 1024, 256 * 1024, ChunkRule::normalized };

// Accepts parameters a chunker can work with: 64 <= minimum < average < maximum <= 64 MiB, and an
// average that is a power of two of at least 256.
Status check_params(ChunkParams const& params);

// The seed of the gear table: the table is the first 256 outputs of SplitMix64 started from it.
inline constexpr std::uint64_t k_gear_seed = 0x43696e6465726d6bull; // "Cindermk"

// The 64-bit values the hash adds per byte value.
std::array<std::uint64_t, 256> const& gear_table();

// A mask with `bits` one bits spread over bits 16..63 of the hash: bit 63 - floor(j * 47 / (bits - 1))
// for j = 0 .. bits-1 (2 <= bits <= 48). A mask's zero test then looks at the hash of the last 48..64
// bytes instead of only the last few.
std::uint64_t spread_mask(unsigned bits);

class Chunker {
public:
    // `params` must have passed check_params.
    explicit Chunker(ChunkParams const& params);

    ChunkParams const& params() const { return m_params; }

    // The length of the chunk that starts at data[0]. `data` holds the rest of the stream, or at least
    // `maximum` bytes of it; the result is in 1..min(size, maximum), and 0 only for empty data.
    std::size_t cut(crypto::ByteView data) const;

private:
    std::size_t cut_normalized(crypto::ByteView data) const;
    std::size_t cut_threshold(crypto::ByteView data) const;

    ChunkParams m_params;
    std::uint64_t m_mask_small = 0; // normalized, before the average size: log2(average) + 2 bits, cuts less often
    std::uint64_t m_mask_large = 0; // normalized, after it: log2(average) - 2 bits, cuts more often
    std::uint64_t m_threshold = 0;  // threshold: a cut where the hash is below it, 2^64 / (average - minimum)
};

// The chunk lengths of a whole piece of data in memory.
std::vector<std::size_t> chunk_lengths(Chunker const& chunker, crypto::ByteView data);

// Reads a stream with `read` (which returns 0 only at its end) and calls `visit` with each chunk, in
// order, with its offset. Memory stays within one buffer of a few maximum chunk sizes, whatever the
// stream's length. An error of `read` or `visit` ends the walk with that error.
using ReadFn = std::function<Expected<std::size_t>(std::span<std::uint8_t>)>;
using ChunkVisitor = std::function<Status(std::uint64_t offset, crypto::ByteView chunk)>;
Status for_each_chunk(Chunker const& chunker, ReadFn const& read, ChunkVisitor const& visit);

}
