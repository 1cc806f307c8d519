#pragma once

#include "core/error.h"
#include "crypto/bytes.h"

#include <cstddef>

// One chunk at a time through zstd, as the chunk store keeps them: one frame per chunk, its content
// size written in the frame.
namespace cm::delta {

// The levels a publisher may ask for.
inline constexpr int k_zstd_level_min = 1;
inline constexpr int k_zstd_level_max = 22;

Expected<crypto::Bytes> zstd_compress(crypto::ByteView data, int level);

// Decompresses one frame that must hold exactly `size` bytes: a frame that is larger, smaller,
// truncated, followed by anything else, or not zstd at all is an error. Memory is `size` and no more,
// whatever the frame claims.
Expected<crypto::Bytes> zstd_decompress(crypto::ByteView frame, std::size_t size);

}
