#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "delta/chunker.h"
#include "delta/index.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Byte-level patches from one version of a file to the next.
//
// A patch is binary: the 8 bytes "CMREMEN1", the old and the new file's sizes (8 bytes each,
// little-endian), then the new file in segments of at most k_patch_segment bytes, in order. Each
// segment is a 24-byte header (the offset of a window of the old file, 8 bytes; the window's length,
// the segment's length and the size of its zstd frame, 4 bytes each; its kind, 4 bytes). A segment of
// kind 0 is followed by one zstd frame of its bytes, compressed with that window of the old file as
// its reference prefix; one of kind 1 is the window itself (as long as the segment, no frame): the
// part of the file that did not change.
//
// The publisher picks each window through the chunk indexes of both files: the old window holds the old
// chunks that the segment's chunks match, so that zstd finds the unchanged bytes a short distance
// behind, and an edit costs its new bytes and little else. The player applies a patch as a stream: one
// window, one frame and one segment in memory at a time (k_patch_memory), whatever the files' sizes,
// with the old file read at the windows' offsets.
namespace cm::delta {

inline constexpr std::uint32_t k_patch_segment = 4 * 1024 * 1024;
inline constexpr std::uint32_t k_patch_window = 8 * 1024 * 1024;
inline constexpr std::size_t k_patch_header_size = 24;
inline constexpr std::size_t k_segment_header_size = 24;

// What applying a patch holds at most besides zstd's own tables.
inline constexpr std::int64_t k_patch_memory = std::int64_t { k_patch_window } + 2 * std::int64_t { k_patch_segment } + (1 << 20);

// Reads exactly `buffer.size()` bytes of a file at `offset`.
using ReadAtFn = std::function<Status(std::int64_t offset, std::span<std::uint8_t> buffer)>;
using WriteFn = std::function<Status(crypto::ByteView bytes)>;

// The chunks of one file in order, as for_each_chunk finds them or an index lists them.
struct PatchSide {
    std::int64_t size = 0;
    std::vector<ChunkEntry> chunks;
    ReadAtFn read_at;
};

// Writes the patch from `old_file` to `new_file` through `out`. `level` is zstd's; segments are
// compressed on up to `threads` threads.
Status make_patch(PatchSide const& old_file, PatchSide const& new_file, int level, unsigned threads, WriteFn const& out);

// Applies the patch that `read_patch` streams (it returns 0 only at the end), reading the old file of
// `old_size` bytes through `old_at`, and writes the new file through `out`. Refused, before a byte is
// written or at the first fault: another format, sizes other than `old_size` and `new_size`, a window
// outside the old file or beyond k_patch_window, a segment beyond k_patch_segment, a frame that does
// not give its segment exactly, segments that do not add up to the new size, a truncated patch or
// bytes after its end. The caller checks the new file's digest.
Status apply_patch(ReadFn const& read_patch, std::int64_t old_size, ReadAtFn const& old_at, std::int64_t new_size, WriteFn const& out);

}
