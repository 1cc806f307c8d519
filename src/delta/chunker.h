#pragma once

#include "core/error.h"
#include "crypto/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Content-defined chunking with FastCDC (Xia et al., USENIX ATC 2016): a gear hash rolled over the
// bytes after the minimum size, with normalised chunking (a stricter mask before the average size, a
// looser one after it). The same bytes give the same chunks on every platform: the gear table comes
// from a fixed seed and the masks from a fixed rule, both below, and both are part of the release
// format (a publisher and every launcher must agree on them).
namespace cm::delta {

// The chunking parameters a release records. `average` is a power of two.
struct ChunkParams {
    std::uint32_t minimum = 16 * 1024;
    std::uint32_t average = 64 * 1024;
    std::uint32_t maximum = 256 * 1024;

    bool operator==(ChunkParams const&) const = default;
};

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
    ChunkParams m_params;
    std::uint64_t m_mask_small; // before the average size: log2(average) + 2 bits, cuts less often
    std::uint64_t m_mask_large; // after it: log2(average) - 2 bits, cuts more often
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
