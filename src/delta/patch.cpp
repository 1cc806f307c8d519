#include "delta/patch.h"

#include "core/format.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace cm::delta {

namespace {

constexpr char k_magic[] = "CMREMEN1";

// Room on each side of the old bytes that a segment's chunks matched: an edit inside a segment shifts
// its unmatched bytes by up to its own length, and the chunk that holds it matched nothing.
constexpr std::int64_t k_margin = 512 * 1024;

struct Window {
    std::int64_t offset = 0;
    std::uint32_t length = 0;
    // Where the segment would lie in the old file if it did not change: all its matched chunks moved
    // by this one amount.
    std::optional<std::int64_t> same_at;
};

// The kinds of a segment, in the last 4 bytes of its header.
constexpr std::uint32_t k_zstd_segment = 0;
constexpr std::uint32_t k_copy_segment = 1; // the window is the segment; no frame

void put_le(crypto::Bytes& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_le(std::uint8_t const* in, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// For each segment of the new file, the window of the old file it is compressed against: the old
// bytes where the segment's matched chunks lie, shifted by as much as the chunks moved. A segment
// whose chunks moved by very different amounts (content that came from far apart) takes the window of
// the median shift. A segment that matched nothing keeps the shift of the one before it.
std::vector<Window> choose_windows(PatchSide const& old_file, PatchSide const& new_file)
{
    std::map<crypto::Sha256Digest, std::int64_t> old_at;
    std::int64_t offset = 0;
    for (auto const& c : old_file.chunks) {
        old_at.emplace(c.sha256, offset);
        offset += c.length;
    }
    std::vector<Window> windows;
    std::vector<std::int64_t> shifts;
    std::int64_t last_shift = 0;
    std::size_t chunk = 0;
    std::int64_t chunk_at = 0;
    for (std::int64_t s = 0; s < new_file.size; s += k_patch_segment) {
        std::int64_t const e = std::min<std::int64_t>(s + k_patch_segment, new_file.size);
        shifts.clear();
        for (; chunk < new_file.chunks.size() && chunk_at < e; chunk_at += new_file.chunks[chunk++].length) {
            if (auto it = old_at.find(new_file.chunks[chunk].sha256); it != old_at.end())
                shifts.push_back(it->second - chunk_at);
        }
        std::int64_t lo = s + last_shift - k_margin;
        std::int64_t hi = e + last_shift + k_margin;
        if (!shifts.empty()) {
            std::sort(shifts.begin(), shifts.end());
            lo = s + shifts.front() - k_margin;
            hi = e + shifts.back() + k_margin;
            if (hi - lo > k_patch_window) {
                std::int64_t const median = shifts[shifts.size() / 2];
                lo = s + median - k_margin;
                hi = e + median + k_margin;
            }
            last_shift = shifts.back();
        }
        lo = std::clamp<std::int64_t>(lo, 0, old_file.size);
        hi = std::clamp<std::int64_t>(hi, lo, std::min(old_file.size, lo + k_patch_window));
        std::optional<std::int64_t> same_at;
        if (!shifts.empty() && shifts.front() == shifts.back() && s + shifts.front() >= lo && e + shifts.front() <= hi)
            same_at = s + shifts.front();
        windows.push_back({ lo, static_cast<std::uint32_t>(hi - lo), same_at });
    }
    return windows;
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Status zstd_status(std::size_t code)
{
    if (ZSTD_isError(code))
        return fail(format("zstd: %s", ZSTD_getErrorName(code)));
    return {};
}

// One segment, header and frame, compressed against its window.
Expected<crypto::Bytes> make_segment(PatchSide const& old_file, PatchSide const& new_file, Window w, std::int64_t s, int level)
{
    std::uint32_t const length = static_cast<std::uint32_t>(std::min<std::int64_t>(k_patch_segment, new_file.size - s));
    crypto::Bytes window(w.length);
    crypto::Bytes bytes(length);
    TRY(old_file.read_at(w.offset, window));
    TRY(new_file.read_at(s, bytes));
    crypto::Bytes out;
    // A segment that did not change is its old bytes: no compression, and the player only copies.
    if (w.same_at && std::memcmp(window.data() + (*w.same_at - w.offset), bytes.data(), length) == 0) {
        put_le(out, static_cast<std::uint64_t>(*w.same_at), 8);
        put_le(out, length, 4);
        put_le(out, length, 4);
        put_le(out, 0, 4);
        put_le(out, k_copy_segment, 4);
        return out;
    }
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx)
        return fail("zstd: out of memory");
    // The window and the segment fit in the frame's window, so every match into the old bytes counts.
    int const window_log = std::max(10, static_cast<int>(std::bit_width(std::uint64_t { w.length } + length)));
    TRY(zstd_status(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level)));
    TRY(zstd_status(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log)));
    TRY(zstd_status(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1)));
    TRY(zstd_status(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1)));
    TRY(zstd_status(ZSTD_CCtx_refPrefix(cctx.get(), window.data(), window.size())));
    put_le(out, static_cast<std::uint64_t>(w.offset), 8);
    put_le(out, w.length, 4);
    put_le(out, length, 4);
    out.resize(k_segment_header_size + ZSTD_compressBound(length));
    std::size_t const written = ZSTD_compress2(cctx.get(), out.data() + k_segment_header_size, out.size() - k_segment_header_size, bytes.data(), length);
    TRY(zstd_status(written));
    out.resize(k_segment_header_size + written);
    for (int i = 0; i < 4; ++i)
        out[16 + i] = static_cast<std::uint8_t>(written >> (8 * i));
    return out;
}

Status read_exactly(ReadFn const& read, std::span<std::uint8_t> buffer)
{
    for (std::size_t got = 0; got < buffer.size();) {
        std::size_t const n = TRY(read(buffer.subspan(got)));
        if (n == 0)
            return fail("remendo truncado");
        got += n;
    }
    return {};
}

}

Status make_patch(PatchSide const& old_file, PatchSide const& new_file, int level, unsigned threads, WriteFn const& out)
{
    crypto::Bytes header(k_magic, k_magic + 8);
    put_le(header, static_cast<std::uint64_t>(old_file.size), 8);
    put_le(header, static_cast<std::uint64_t>(new_file.size), 8);
    TRY(out(header));
    auto const windows = choose_windows(old_file, new_file);
    // Segments go in batches of one per thread, written in order once the batch is done, so that
    // memory holds one batch whatever the file's size.
    threads = std::clamp(threads, 1u, 16u);
    for (std::size_t first = 0; first < windows.size(); first += threads) {
        std::size_t const count = std::min<std::size_t>(threads, windows.size() - first);
        std::vector<std::optional<Expected<crypto::Bytes>>> done(count);
        std::atomic<std::size_t> next { 0 };
        auto work = [&] {
            for (std::size_t i; (i = next++) < count;)
                done[i] = make_segment(old_file, new_file, windows[first + i], static_cast<std::int64_t>(first + i) * k_patch_segment, level);
        };
        {
            std::vector<std::jthread> helpers;
            for (std::size_t t = 1; t < count; ++t)
                helpers.emplace_back(work);
            work();
        }
        for (auto& segment : done) {
            if (!*segment)
                return fail(segment->error());
            TRY(out(**segment));
        }
    }
    return {};
}

Status apply_patch(ReadFn const& read_patch, std::int64_t old_size, ReadAtFn const& old_at, std::int64_t new_size, WriteFn const& out)
{
    std::uint8_t header[k_patch_header_size];
    TRY(read_exactly(read_patch, header));
    if (std::memcmp(header, k_magic, 8) != 0)
        return fail("não é um remendo");
    if (get_le(header + 8, 8) != static_cast<std::uint64_t>(old_size) || get_le(header + 16, 8) != static_cast<std::uint64_t>(new_size))
        return fail(format("o remendo é de %d para %d bytes, não de %d para %d", get_le(header + 8, 8), get_le(header + 16, 8), old_size, new_size));
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx)
        return fail("zstd: out of memory");
    crypto::Bytes window;
    crypto::Bytes frame;
    crypto::Bytes bytes;
    for (std::int64_t done = 0; done < new_size;) {
        std::uint8_t segment[k_segment_header_size];
        TRY(read_exactly(read_patch, segment));
        std::int64_t const offset = static_cast<std::int64_t>(std::min<std::uint64_t>(get_le(segment, 8), std::uint64_t { 1 } << 62));
        std::uint32_t const window_length = static_cast<std::uint32_t>(get_le(segment + 8, 4));
        std::uint32_t const length = static_cast<std::uint32_t>(get_le(segment + 12, 4));
        std::uint32_t const frame_size = static_cast<std::uint32_t>(get_le(segment + 16, 4));
        std::uint32_t const kind = static_cast<std::uint32_t>(get_le(segment + 20, 4));
        if ((kind != k_zstd_segment && kind != k_copy_segment) || window_length > k_patch_window || offset + window_length > old_size)
            return fail(format("remendo com uma janela inválida em %d", done));
        if (length == 0 || length > k_patch_segment || length > new_size - done || frame_size > ZSTD_compressBound(length)
            || (kind == k_copy_segment && (window_length != length || frame_size != 0)))
            return fail(format("remendo com um trecho inválido em %d", done));
        if (kind == k_copy_segment) {
            window.resize(length);
            TRY(old_at(offset, window));
            TRY(out(window));
            done += length;
            continue;
        }
        window.resize(window_length);
        frame.resize(frame_size);
        bytes.resize(length);
        TRY(old_at(offset, window));
        TRY(read_exactly(read_patch, frame));
        if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != length || ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
            return fail(format("remendo com um quadro zstd inválido em %d", done));
        TRY(zstd_status(ZSTD_DCtx_refPrefix(dctx.get(), window.data(), window.size())));
        std::size_t const written = ZSTD_decompressDCtx(dctx.get(), bytes.data(), bytes.size(), frame.data(), frame.size());
        if (ZSTD_isError(written) || written != length)
            return fail(format("remendo com um quadro zstd inválido em %d", done));
        TRY(out(bytes));
        done += length;
    }
    std::uint8_t extra;
    if (TRY(read_patch(std::span(&extra, 1))) != 0)
        return fail("bytes depois do fim do remendo");
    return {};
}

}
