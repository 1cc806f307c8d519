/*
 * Writes and reads the binary chunk index and names files in the chunk store. encode_index lays
 * down the magic, then for each chunk its length and frame size as little-endian 32-bit values and
 * its digest. decode_index walks the same layout back and checks it as it goes. The store paths
 * put each digest under a folder named by its first two characters.
 */
#include "delta/index.h"

#include "core/format.h"

#include <cstring>

namespace cm::delta {

namespace {

// One byte longer than the header to hold the literal's terminating NUL; only the first 8 bytes
// are ever written or compared.
constexpr char k_magic[k_index_header_size + 1] = "CMPEDAC2";

void put_u32(std::string& out, std::uint32_t value)
{
    // Low byte first: 0x01020304 is appended as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint32_t get_u32(crypto::ByteView bytes)
{
    // Reads only the first four bytes. decode_index calls it only on whole 40-byte entries, so
    // they are always there.
    return std::uint32_t { bytes[0] } | std::uint32_t { bytes[1] } << 8 | std::uint32_t { bytes[2] } << 16 | std::uint32_t { bytes[3] } << 24;
}

}

std::string encode_index(std::vector<ChunkEntry> const& chunks)
{
    std::string out(k_magic, k_index_header_size);
    out.reserve(k_index_header_size + chunks.size() * k_index_entry_size);
    for (auto const& c : chunks) {
        put_u32(out, c.length);
        put_u32(out, c.frame_size);
        out.append(reinterpret_cast<char const*>(c.sha256.data()), c.sha256.size());
    }
    return out;
}

Expected<std::vector<ChunkEntry>> decode_index(crypto::ByteView bytes, std::uint32_t maximum, std::int64_t file_size)
{
    if (bytes.size() < k_index_header_size || std::memcmp(bytes.data(), k_magic, k_index_header_size) != 0)
        return fail("not a chunk index");
    bytes = bytes.subspan(k_index_header_size);
    if (bytes.size() % k_index_entry_size != 0)
        return fail("chunk index of a partial entry");
    // The entry count comes from the size alone, which the check above made a multiple of 40: 8 +
    // 80 bytes give 2 chunks.
    std::vector<ChunkEntry> chunks(bytes.size() / k_index_entry_size);
    std::int64_t total = 0;
    for (auto& c : chunks) {
        c.length = get_u32(bytes);
        c.frame_size = get_u32(bytes.subspan(4));
        std::memcpy(c.sha256.data(), bytes.data() + 8, c.sha256.size());
        bytes = bytes.subspan(k_index_entry_size);
        if (c.length == 0 || c.length > maximum)
            return fail(format("chunk index with a chunk of %d bytes (maximum %d)", c.length, maximum));
        if (c.frame_size == 0 || c.frame_size > frame_size_limit(c.length))
            return fail(format("chunk index with a frame of %d bytes for a chunk of %d", c.frame_size, c.length));
        // A 64-bit sum, so many lengths near the 32-bit limit cannot wrap before the comparison
        // with the file's size.
        total += c.length;
    }
    if (total != file_size)
        return fail(format("chunk index of %d bytes for a file of %d", total, file_size));
    return chunks;
}

std::string chunk_store_path(std::string const& hex_digest)
{
    return hex_digest.substr(0, 2) + "/" + hex_digest + ".zst";
}

std::string index_store_path(std::string const& hex_digest)
{
    return hex_digest.substr(0, 2) + "/" + hex_digest + ".indice";
}

std::string patch_store_path(std::string const& hex_digest) { return hex_digest.substr(0, 2) + "/" + hex_digest + ".remendo"; }

}
