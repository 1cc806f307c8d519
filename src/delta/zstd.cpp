/*
 * Compresses a buffer into one zstd frame at a checked level, and decompresses a frame only when
 * it decodes to exactly the byte count the caller expects with nothing after it. Both functions
 * turn zstd's error codes into failures that carry zstd's own error name.
 */
#include "delta/zstd.h"

#include "core/format.h"

#include <zstd.h>

namespace cm::delta {

Expected<crypto::Bytes> zstd_compress(crypto::ByteView data, int level)
{
    if (level < k_zstd_level_min || level > k_zstd_level_max)
        return fail(format("zstd level %d is outside %d..%d", level, k_zstd_level_min, k_zstd_level_max));
    crypto::Bytes out(ZSTD_compressBound(data.size()));
    std::size_t const written = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(written))
        return fail(format("zstd: %s", ZSTD_getErrorName(written)));
    out.resize(written);
    return out;
}

Expected<crypto::Bytes> zstd_decompress(crypto::ByteView frame, std::size_t size)
{
    // The frame's own size field is only a claim; the output buffer is the size the index gave, and
    // a frame that would write more fails inside zstd instead of growing anything.
    unsigned long long const claimed = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (claimed == ZSTD_CONTENTSIZE_ERROR)
        return fail("not a zstd frame");
    // A frame that records no content size passes this check, and its real length is checked after
    // decoding instead.
    if (claimed != ZSTD_CONTENTSIZE_UNKNOWN && claimed != size)
        return fail(format("the zstd frame holds %d bytes, not %d", claimed, size));
    std::size_t const frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(frame_size))
        return fail(format("zstd: %s", ZSTD_getErrorName(frame_size)));
    // ZSTD_decompress decodes concatenated frames, so without this check a second frame or
    // trailing bytes would be decoded along with the first.
    if (frame_size != frame.size())
        return fail("bytes follow the zstd frame");
    crypto::Bytes out(size);
    std::size_t const written = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(written))
        return fail(format("zstd: %s", ZSTD_getErrorName(written)));
    // This catches a frame with no recorded size that decodes short: with size 100 and a frame
    // holding 60 bytes, written is 60 and the call fails.
    if (written != size)
        return fail(format("the zstd frame holds %d bytes, not %d", written, size));
    return out;
}

}
