#include "delta/chunker.h"

#include "core/format.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace cm::delta {

Status check_params(ChunkParams const& params)
{
    if (params.minimum < 64 || params.minimum >= params.average || params.average >= params.maximum
        || params.maximum > 64u * 1024 * 1024 || (params.rule != ChunkRule::normalized && params.rule != ChunkRule::threshold))
        return fail(format("chunk sizes out of order or range: minimum %d, average %d, maximum %d", params.minimum,
            params.average, params.maximum));
    if (!std::has_single_bit(params.average) || params.average < 256)
        return fail(format("average chunk size %d is not a power of two of at least 256", params.average));
    return {};
}

namespace {

std::array<std::uint64_t, 256> make_gear_table()
{
    std::array<std::uint64_t, 256> table {};
    std::uint64_t state = k_gear_seed;
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = z ^ (z >> 31);
    }
    return table;
}

}

std::array<std::uint64_t, 256> const& gear_table()
{
    static std::array<std::uint64_t, 256> const table = make_gear_table();
    return table;
}

std::uint64_t spread_mask(unsigned bits)
{
    std::uint64_t mask = 0;
    for (unsigned j = 0; j < bits; ++j)
        mask |= std::uint64_t { 1 } << (63 - j * 47 / (bits - 1));
    return mask;
}

Chunker::Chunker(ChunkParams const& params)
    : m_params(params)
{
    if (params.rule == ChunkRule::normalized) {
        auto const bits = static_cast<unsigned>(std::countr_zero(params.average));
        m_mask_small = spread_mask(bits + 2);
        m_mask_large = spread_mask(bits - 2);
    } else {
        // Past the minimum a cut comes at each byte with chance 1 / (average - minimum), so chunks of
        // random data average `average` bytes (less the few that reach the maximum).
        m_threshold = ~std::uint64_t { 0 } / (params.average - params.minimum);
    }
}

std::size_t Chunker::cut(crypto::ByteView data) const
{
    return m_params.rule == ChunkRule::normalized ? cut_normalized(data) : cut_threshold(data);
}

std::size_t Chunker::cut_threshold(crypto::ByteView data) const
{
    std::size_t size = data.size();
    if (size <= m_params.minimum)
        return size;
    size = std::min<std::size_t>(size, m_params.maximum);
    // The hash's high bits, which the threshold looks at, hold the last 64 bytes: past the minimum
    // plus 64 bytes, whether a point is a cut depends on those bytes alone.
    auto const& gear = gear_table();
    std::uint8_t const* bytes = data.data();
    std::uint64_t const threshold = m_threshold;
    std::uint64_t hash = 0;
    for (std::size_t i = m_params.minimum; i < size; ++i) {
        hash = (hash << 1) + gear[bytes[i]];
        if (hash < threshold)
            return i;
    }
    return size;
}

std::size_t Chunker::cut_normalized(crypto::ByteView data) const
{
    std::size_t size = data.size();
    if (size <= m_params.minimum)
        return size;
    size = std::min<std::size_t>(size, m_params.maximum);
    std::size_t const normal = std::min<std::size_t>(size, m_params.average);

    // The loops below are the whole cost of chunking; they keep the table and the data in locals so
    // the compiler holds them in registers.
    auto const& gear = gear_table();
    std::uint8_t const* bytes = data.data();
    std::uint64_t hash = 0;
    std::size_t i = m_params.minimum;
    for (; i < normal; ++i) {
        hash = (hash << 1) + gear[bytes[i]];
        if (!(hash & m_mask_small))
            return i;
    }
    for (; i < size; ++i) {
        hash = (hash << 1) + gear[bytes[i]];
        if (!(hash & m_mask_large))
            return i;
    }
    return size;
}

std::vector<std::size_t> chunk_lengths(Chunker const& chunker, crypto::ByteView data)
{
    std::vector<std::size_t> lengths;
    while (!data.empty()) {
        std::size_t const length = chunker.cut(data);
        lengths.push_back(length);
        data = data.subspan(length);
    }
    return lengths;
}

Status for_each_chunk(Chunker const& chunker, ReadFn const& read, ChunkVisitor const& visit)
{
    // Room for several maximum chunks, so that moving the unread tail to the front is rare and small.
    std::size_t const maximum = chunker.params().maximum;
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(4 * maximum, 1024 * 1024));
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t offset = 0;
    bool at_end = false;
    for (;;) {
        while (!at_end && end - begin < maximum) {
            if (buffer.size() - end < maximum) {
                std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            std::size_t const got = TRY(read(std::span(buffer).subspan(end)));
            if (got == 0)
                at_end = true;
            end += got;
        }
        if (begin == end)
            return {};
        auto const rest = crypto::ByteView(buffer).subspan(begin, end - begin);
        std::size_t const length = chunker.cut(rest);
        TRY(visit(offset, rest.first(length)));
        offset += length;
        begin += length;
    }
}

}
