/*
 * Tests the delta pipeline in the order a publisher uses it: content-defined chunking and its size
 * rules, zstd frames for chunks, the binary chunk index, the JSON delta document, the choice of
 * other files as chunk sources, and patches between two chunked files. Inputs come from seeded
 * std::mt19937, so every run sees the same bytes. The patch tests chain three helpers. side_of
 * chunks bytes with k_small. patch_of collects make_patch's output. applied feeds the patch back
 * in 1000-byte reads against the old bytes.
 */
#include "delta/chunker.h"
#include "delta/delta_doc.h"
#include "delta/index.h"
#include "delta/patch.h"
#include "delta/sources.h"
#include "delta/zstd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>

namespace cm::delta {
namespace {

// Each call starts a fresh generator from the seed and keeps the low eight bits of each draw, so
// equal arguments give equal bytes.
crypto::Bytes random_bytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    crypto::Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// Minimum, average and maximum chunk sizes far below the defaults, so inputs of a few hundred
// kilobytes still yield many chunks.
ChunkParams const k_small { 256, 1024, 4096 };

TEST(ChunkerTest, ParamsOutsideTheRulesAreRefused)
{
    struct Case {
        ChunkParams params;
        bool ok;
    };
    // The defaults and k_small pass. The refused sets show the rules check_params keeps. A minimum
    // of 63 is too small. The minimum must be below the average, since 1024/1024 fails. The
    // average must be below the maximum, since 4096/4096 fails. The average must be a power of
    // two, since 1000 fails. The set 64/128/4096 and a maximum of 65 MiB are refused as well.
    for (auto const& c : std::initializer_list<Case> {
             { ChunkParams {}, true },
             { k_small, true },
             { { 63, 1024, 4096 }, false },
             { { 1024, 1024, 4096 }, false },
             { { 256, 4096, 4096 }, false },
             { { 256, 1000, 4096 }, false },
             { { 64, 128, 4096 }, false },
             { { 1024, 1u << 20, 65u << 20 }, false },
         }) {
        SCOPED_TRACE(testing::Message() << c.params.minimum << "/" << c.params.average << "/" << c.params.maximum);
        EXPECT_EQ(check_params(c.params).has_value(), c.ok);
    }
}

// Every chunk but the last lies within the bounds, the last is not empty, and together they are
// the data: for empty and tiny data, data at the minimum, random data, and data with no cut point
// at all (zeros), which must be cut at the maximum.
TEST(ChunkerTest, ChunksCoverTheDataWithinTheBounds)
{
    struct Case {
        char const* name;
        ChunkParams params;
        crypto::Bytes data;
    };
    // With default params, 16 * 1024 bytes is the default minimum, so one case fills it exactly
    // and the next passes it by one byte.
    std::vector<Case> const cases {
        { "empty", {}, {} },
        { "one byte", {}, { 7 } },
        { "at the minimum", {}, random_bytes(16 * 1024, 1) },
        { "one past the minimum", {}, random_bytes(16 * 1024 + 1, 2) },
        { "random, default sizes", {}, random_bytes(3 << 20, 3) },
        { "random, small sizes", k_small, random_bytes(500'000, 4) },
        { "zeros", {}, crypto::Bytes(1 << 20, 0) },
        { "zeros, small sizes", k_small, crypto::Bytes(50'000, 0) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Chunker const chunker(c.params);
        auto const lengths = chunk_lengths(chunker, c.data);
        // The lengths must add up to the input whatever else happens, including the empty case.
        EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t { 0 }), c.data.size());
        if (c.data.empty()) {
            EXPECT_TRUE(lengths.empty());
            continue;
        }
        // Data no longer than the minimum has no allowed cut, since every cut would leave a chunk
        // below the minimum, so it comes back as one chunk.
        if (c.data.size() <= c.params.minimum) {
            EXPECT_EQ(lengths.size(), 1u);
        }
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_LE(lengths[i], c.params.maximum);
            if (i + 1 < lengths.size()) {
                EXPECT_GE(lengths[i], c.params.minimum);
            } else {
                EXPECT_GE(lengths[i], 1u);
            }
        }
        // Zeros never match a mask: every chunk but the last is cut at the maximum.
        if (std::ranges::all_of(c.data, [](std::uint8_t b) { return b == 0; }) && c.data.size() >= c.params.maximum) {
            for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
                EXPECT_EQ(lengths[i], c.params.maximum) << "chunk " << i;
        }
    }
    // Random data averages near the average size (normalised chunking keeps it close).
    auto const lengths = chunk_lengths(Chunker({}), random_bytes(32 << 20, 5));
    // 32 MiB over the 64 KiB default average is about 512 chunks, enough for the mean to land
    // inside the 0.6 to 1.5 band.
    double const mean = double(32 << 20) / double(lengths.size());
    EXPECT_GT(mean, 0.6 * 64 * 1024);
    EXPECT_LT(mean, 1.5 * 64 * 1024);
}

// The content of each chunk of `data`, counted.
std::map<std::string, int> chunk_contents(Chunker const& chunker, crypto::ByteView data)
{
    std::map<std::string, int> out;
    for (auto length : chunk_lengths(chunker, data)) {
        // Keys are the chunk bytes themselves, so identical chunks anywhere in the data count
        // under one key.
        out[std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length))]++;
        // The lengths sum to the data size, so subspan never runs past the end.
        data = data.subspan(length);
    }
    return out;
}

// An insertion, a deletion or an overwrite changes only the chunks around it: the rest of the
// file is cut into the same chunks, even though every byte after the edit has moved.
TEST(ChunkerTest, AnEditMovesOnlyTheChunksAroundIt)
{
    auto const old_data = random_bytes(4 << 20, 9);
    struct Case {
        char const* name;
        std::size_t offset;
        std::size_t removed;
        std::size_t inserted;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "insertion", 1'000'000, 0, 777 },
             { "deletion", 2'000'000, 40'000, 0 },
             { "overwrite", 3'000'000, 5000, 5000 },
             { "insertion at the start", 0, 0, 10 },
             { "deletion at the end", (4 << 20) - 100, 100, 0 },
         }) {
        SCOPED_TRACE(c.name);
        // The edited copy is old_data up to the offset, then the inserted bytes, then old_data
        // from offset + removed onward; an overwrite removes and inserts the same count.
        crypto::Bytes data(old_data.begin(), old_data.begin() + static_cast<std::ptrdiff_t>(c.offset));
        auto const extra = random_bytes(c.inserted, 10);
        data.insert(data.end(), extra.begin(), extra.end());
        data.insert(data.end(), old_data.begin() + static_cast<std::ptrdiff_t>(c.offset + c.removed), old_data.end());

        Chunker const chunker({});
        auto const before = chunk_contents(chunker, old_data);
        auto const after = chunk_contents(chunker, data);
        std::size_t new_chunks = 0;
        std::size_t new_bytes = 0;
        for (auto const& [content, count] : after) {
            // A chunk is new only when its exact content never appeared in the old data; chunks
            // that reappear at moved offsets cost nothing.
            if (!before.contains(content)) {
                new_chunks += static_cast<std::size_t>(count);
                new_bytes += content.size();
            }
        }
        EXPECT_GE(new_chunks, 1u);
        EXPECT_LE(new_chunks, 3u);
        // At least one and at most three chunks may be new. Their bytes may exceed the inserted
        // ones by at most three chunks of 256 KiB, the default maximum. The count of distinct
        // chunks may drop by at most four.
        EXPECT_LE(new_bytes, c.inserted + 3 * 256 * 1024);
        EXPECT_GE(after.size(), before.size() - 4);
    }
}

// Reading a stream in pieces of any size gives the chunks of the same bytes held in memory.
TEST(ChunkerTest, StreamingGivesTheChunksOfTheWholeData)
{
    // The sizes cover empty input, input below the minimum, several megabytes, and small params
    // for many cuts.
    for (auto const& [size, params] : std::initializer_list<std::pair<std::size_t, ChunkParams>> {
             { 0, {} }, { 10, {} }, { 5'000'000, {} }, { 300'000, k_small } }) {
        SCOPED_TRACE(size);
        auto const data = random_bytes(size, 11);
        Chunker const chunker(params);
        std::mt19937 rng(12);
        std::size_t position = 0;
        std::vector<std::size_t> lengths;
        std::uint64_t expected_offset = 0;
        auto const walked = for_each_chunk(
            chunker,
            [&](std::span<std::uint8_t> buffer) -> Expected<std::size_t> {
                // Each read returns a random 1 to 70000 bytes, never more than the buffer or what
                // is left. Once the data is used up, reads return 0, and the walk must then finish
                // successfully.
                std::size_t const n = std::min({ buffer.size(), data.size() - position, std::size_t(rng() % 70'000 + 1) });
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(position), n, buffer.begin());
                position += n;
                return n;
            },
            [&](std::uint64_t offset, crypto::ByteView chunk) -> Status {
                // Offsets run without gaps: each chunk starts where the previous one ended, and
                // its bytes match the data at that offset.
                EXPECT_EQ(offset, expected_offset);
                EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)));
                expected_offset += chunk.size();
                lengths.push_back(chunk.size());
                return {};
            });
        ASSERT_TRUE(walked.has_value());
        // The streamed cuts must equal the in-memory ones, so the reader's piece sizes never move
        // a cut point.
        EXPECT_EQ(lengths, chunk_lengths(chunker, data));
    }
}

TEST(ChunkerTest, AReadErrorEndsTheWalk)
{
    Chunker const chunker({});
    // The reader fails on its first call, and the walk must return that same error text.
    auto const walked = for_each_chunk(
        chunker, [](std::span<std::uint8_t>) -> Expected<std::size_t> { return fail("disk gone"); },
        [](std::uint64_t, crypto::ByteView) -> Status { return {}; });
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().text(), "disk gone");
}

// A chunk comes back exactly, and a frame that is not exactly the chunk the index names is refused
// without writing past the expected size.
TEST(ZstdTest, FramesRoundTripAndOnlyExactFramesDecompress)
{
    // 100000 repeats of one byte compress to under a thousand bytes at level 19.
    auto const text = std::string(100'000, 'a') + "cindermark";
    auto const data = crypto::bytes_of(text);
    auto const frame = zstd_compress(data, 19);
    ASSERT_TRUE(frame.has_value());
    EXPECT_LT(frame->size(), 1000u);
    // Decompression is given the exact size expected, and must return exactly those bytes.
    auto const back = zstd_decompress(*frame, data.size());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_TRUE(std::equal(back->begin(), back->end(), data.begin(), data.end()));

    auto const empty = zstd_compress({}, 3);
    ASSERT_TRUE(empty.has_value());
    // Even empty input yields a frame, and that frame decompresses at size 0.
    EXPECT_TRUE(zstd_decompress(*empty, 0).has_value());

    crypto::Bytes trailing = *frame;
    trailing.push_back(0);
    crypto::Bytes truncated(frame->begin(), frame->end() - 3);
    crypto::Bytes garbage(100, 0x55);
    struct Case {
        char const* name;
        crypto::Bytes frame;
        std::size_t size;
    };
    // Every case must fail. The size must match the frame's content exactly, whether too small or
    // too large. The frame must end the input. Truncated, foreign or empty input is refused.
    for (auto const& c : std::initializer_list<Case> {
             { "a size other than the frame's", *frame, data.size() - 1 },
             { "a larger size", *frame, data.size() + 1 },
             { "bytes after the frame", trailing, data.size() },
             { "a truncated frame", truncated, data.size() },
             { "not zstd", garbage, 100 },
             { "nothing", {}, 0 },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(zstd_decompress(c.frame, c.size).has_value());
    }
    // Levels 0 and 23 lie outside what zstd_compress accepts.
    EXPECT_FALSE(zstd_compress(data, 0).has_value());
    EXPECT_FALSE(zstd_compress(data, 23).has_value());
}

TEST(ChunkIndexTest, RoundTripsAndRefusesWhatDoesNotDescribeTheFile)
{
    // Each entry holds a chunk length, a frame size and a digest. The second frame sits exactly at
    // frame_size_limit(100), the largest accepted for a 100-byte chunk.
    std::vector<ChunkEntry> const chunks { { 70000, 1200, { 1, 2, 3 } }, { 100, static_cast<std::uint32_t>(frame_size_limit(100)), { 9 } } };
    std::string const bytes = encode_index(chunks);
    EXPECT_EQ(bytes.size(), k_index_header_size + 2 * k_index_entry_size);
    // decode_index takes the maximum chunk length and the file's size; 70000 + 100 gives the 70100
    // passed here.
    auto const back = decode_index(crypto::bytes_of(bytes), 262144, 70100);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, chunks);

    std::string zero = bytes;
    // The three cleared bytes turn the first length of 70000 into 0. The case then passes size
    // 100, so the lengths still sum to the file and only the empty chunk is wrong.
    zero[k_index_header_size] = zero[k_index_header_size + 1] = zero[k_index_header_size + 2] = 0;
    std::string no_frame = bytes;
    // Clears four bytes of the first entry after its length, the case named as a frame size of
    // zero.
    std::fill_n(no_frame.begin() + k_index_header_size + 4, 4, '\0');
    // One byte over the limit for a 100-byte chunk, in an index that is otherwise valid for a
    // 100-byte file.
    std::string const large_frame = encode_index({ { 100, static_cast<std::uint32_t>(frame_size_limit(100) + 1), { 9 } } });
    // The earlier format: no frame sizes, 36-byte entries.
    std::string earlier = "CMPEDAC1";
    // A single entry of a four-byte length and 32 digest bytes after the header text, with no
    // frame size.
    earlier += std::string("\x64\0\0\0", 4) + std::string(32, '\x09');
    struct Case {
        char const* name;
        std::string bytes;
        std::uint32_t maximum;
        std::int64_t size;
    };
    // Each case spoils one thing about a good index or what it is checked against: the header, a
    // partial entry, the maximum, the file size, or a field.
    for (auto const& c : std::initializer_list<Case> {
             { "another header", "X" + bytes.substr(1), 262144, 70100 },
             { "a partial entry", bytes.substr(0, bytes.size() - 1), 262144, 70100 },
             { "a chunk above the maximum", bytes, 65536, 70100 },
             { "lengths that miss the file's size", bytes, 262144, 70101 },
             { "an empty chunk", zero, 262144, 100 },
             { "a frame size of zero", no_frame, 262144, 70100 },
             { "a frame far larger than its chunk", large_frame, 262144, 100 },
             { "an index of the earlier format", earlier, 262144, 100 },
             { "nothing", "", 262144, 0 },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode_index(crypto::bytes_of(c.bytes), c.maximum, c.size).has_value());
    }
    // Store paths fan out by the digest's first two characters, with .zst for chunks and .indice
    // for indexes.
    EXPECT_EQ(chunk_store_path(std::string(64, 'a')), "aa/" + std::string(64, 'a') + ".zst");
    EXPECT_EQ(index_store_path(std::string(64, 'b')), "bb/" + std::string(64, 'b') + ".indice");
}

TEST(DeltaDocTest, RoundTripsAndRefusesMalformedDocuments)
{
    // Two entries and no segment. The first has default params and two fontes, and the second has
    // k_small and none.
    DeltaDoc doc { "2.0",
        { { "dados/a.pak", std::string(64, 'a'), 5 << 20, {}, std::string(64, 'b'), { "b.pak", "dados/velho.pak" } },
            { "b.pak", std::string(64, 'c'), 1 << 20, k_small, std::string(64, 'd'), {} } },
        std::nullopt };
    std::string const json = encode_delta_doc(doc);
    auto const back = decode_delta_doc(json);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->version, "2.0");
    EXPECT_EQ(back->files, doc.files);
    // The search starts after the second entry's sha256 key, so fontes from the first entry cannot
    // match.
    EXPECT_EQ(json.find("fontes", json.find("b.pak\",\"sha256")), std::string::npos) << "a file without sources is written as before";
    EXPECT_EQ(json.find("segmento"), std::string::npos) << "a document without a segment is written as before";
    EXPECT_FALSE(back->segment.has_value());
    // A segment must survive the round trip and leave the files unchanged.
    doc.segment = "windows-amd64";
    auto const bound = decode_delta_doc(encode_delta_doc(doc));
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    EXPECT_EQ(bound->segment, "windows-amd64");
    EXPECT_EQ(bound->files, doc.files);
    // Patches round trip; an entry without any is written as before they existed.
    EXPECT_EQ(json.find("remendos"), std::string::npos);
    // Two patches on the first entry, the second with a zero size field; both must come back
    // equal.
    doc.files[0].patches = { { std::string(64, '1'), 123, std::string(64, '2'), 45 }, { std::string(64, '3'), 0, std::string(64, '4'), 6 } };
    auto const patched = decode_delta_doc(encode_delta_doc(doc));
    ASSERT_TRUE(patched.has_value()) << patched.error().text();
    EXPECT_EQ(patched->files, doc.files);

    // Wraps member text into a document with a single file entry, so each case changes one member
    // of an otherwise good entry.
    auto const entry = [](std::string const& fields) { return R"({"versao":"1","arquivos":[{)" + fields + "}]}"; };
    std::string const hex(64, 'e');
    std::string const params = R"("pedacos":{"minimo":16384,"medio":65536,"maximo":262144})";
    // The minimal entry that decodes: caminho, a lower-case sha256, tamanho, pedacos with valid
    // chunk params, and indice.
    std::string const good = R"("caminho":"a","sha256":")" + hex + R"(","tamanho":1,)" + params + R"(,"indice":")" + hex + "\"";
    ASSERT_TRUE(decode_delta_doc(entry(good)).has_value());
    ASSERT_TRUE(decode_delta_doc(entry(good + R"(,"novo":true)")).has_value()) << "unknown members are ignored";
    struct Case {
        char const* name;
        std::string json;
    };
    std::string upper = good;
    // Upper-cases only the first hex digit, enough to be refused.
    upper.replace(upper.find(hex), 1, "E");
    // Each case breaks one rule. Some break the structure or a member's type, others the digest
    // case or a sign. Others break the chunk rules, the uniqueness of a path, or the size limit.
    // The rest break fontes, which must hold texts with no duplicate and not the file's own path,
    // 17 being too many, or remendos, which must be a list of whole patches with one per de
    // digest.
    for (auto const& c : std::initializer_list<Case> {
             { "not JSON", "{" },
             { "no file list", R"({"versao":"1"})" },
             { "a segment that is no text", R"({"versao":"1","segmento":1,"arquivos":[]})" },
             { "a null segment", R"({"versao":"1","segmento":null,"arquivos":[]})" },
             { "an upper-case digest", entry(upper) },
             { "a negative size", entry(R"("caminho":"a","sha256":")" + hex + R"(","tamanho":-1,)" + params + R"(,"indice":")" + hex + "\"") },
             { "an average that is no power of two", entry(R"("caminho":"a","sha256":")" + hex + R"(","tamanho":1,"pedacos":{"minimo":1000,"medio":3000,"maximo":9000},"indice":")" + hex + "\"") },
             { "no index", entry(R"("caminho":"a","sha256":")" + hex + R"(","tamanho":1,)" + params) },
             { "a path twice", R"({"versao":"1","arquivos":[{)" + good + "},{" + good + "}]}" },
             { "larger than the limit", std::string(k_delta_doc_limit + 1, ' ') },
             { "sources that are no list", entry(good + R"(,"fontes":"b")") },
             { "a source that is no text", entry(good + R"(,"fontes":["b",1])") },
             { "a source twice", entry(good + R"(,"fontes":["b","b"])") },
             { "the file as its own source", entry(good + R"(,"fontes":["a"])") },
             { "too many sources", entry(good + R"(,"fontes":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"])") },
             { "patches that are no list", entry(good + R"(,"remendos":{})") },
             { "a patch without its old digest", entry(good + R"(,"remendos":[{"de_tamanho":1,"sha256":")" + hex + R"(","tamanho":2}])") },
             { "a patch of a negative size", entry(good + R"(,"remendos":[{"de":")" + hex + R"(","de_tamanho":1,"sha256":")" + hex + R"(","tamanho":-2}])") },
             { "a patch with an upper-case digest", entry(good + R"(,"remendos":[{"de":")" + hex + R"(","de_tamanho":1,"sha256":")" + std::string(64, 'E') + R"(","tamanho":2}])") },
             { "two patches from one old digest", entry(good + R"(,"remendos":[{"de":")" + hex + R"(","de_tamanho":1,"sha256":")" + hex + R"(","tamanho":2},{"de":")" + hex + R"(","de_tamanho":1,"sha256":")" + std::string(64, 'f') + R"(","tamanho":3}])") },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode_delta_doc(c.json).has_value());
    }
}

// Chunks named by small numbers: chunk n is 100 bytes with a digest made of n.
IndexedFile indexed(std::string path, std::vector<int> const& chunks, ChunkParams params = {})
{
    // size starts at 0 and grows by 100 per chunk; every chunk gets frame size 110.
    IndexedFile f { std::move(path), 0, params, {} };
    for (int n : chunks) {
        crypto::Sha256Digest digest {};
        // n goes in byte 0 and n >> 8 in byte 31, so numbers up to 65535 give distinct digests;
        // 600 stores 88 and 2.
        digest[0] = static_cast<std::uint8_t>(n);
        digest[31] = static_cast<std::uint8_t>(n >> 8);
        f.chunks.push_back({ 100, 110, digest });
        f.size += 100;
    }
    return f;
}

// Zero-pads one digit so the names sort in number order: 5 gives s05, 12 gives s12.
std::string format_number(int i) { return (i < 10 ? "s0" : "s") + std::to_string(i); }

// Counts from `from` up to but not including `to`: range(1, 11) is 1 to 10.
std::vector<int> range(int from, int to)
{
    std::vector<int> out(static_cast<std::size_t>(to - from));
    std::iota(out.begin(), out.end(), from);
    return out;
}

// A file's sources are the other files, of the release or the one before it, that share enough of
// their chunks with it to be worth reading: never its own path, never for chunks its own old copy
// holds, never a file chunked otherwise, one entry per path, the most shared first, at most
// k_max_sources.
TEST(ChunkSourcesTest, ListsTheFilesThatHoldAGoodShareOfAFilesChunks)
{
    std::vector<IndexedFile> const files {
        indexed("a", range(1, 11)),          // 1000 bytes
        indexed("b", { 1, 2, 3, 3 }),        // shares 300 bytes with a, its chunk 3 twice
        indexed("solo", range(500, 540)),    // shares nothing
        indexed("grande", range(600, 640)),  // shares 100 bytes of 4000 with "parte"
        indexed("parte", { 600, 700, 701 }), // 300 bytes, a third of them in "grande"
    };
    std::vector<IndexedFile> const earlier {
        indexed("a", { 1, 2, 3, 4 }),                        // a's own old copy: chunks 5 to 10 are new
        indexed("b", { 1, 2 }),                              // b's own old copy, and a path of both releases
        indexed("antigo", range(5, 13)),                     // 600 of a's new bytes under an old name
        indexed("c", { 9, 10 }),                             // 200 of them
        indexed("pouco", [] { auto r = range(800, 900); r.push_back(10); return r; }()),                          // 1/101 shared
        indexed("outro", range(1, 11), { 256, 1024, 4096 }), // chunked otherwise
    };
    // One list comes back per entry of files, in the same order, and it may name paths from either
    // release.
    auto const sources = chunk_sources(files, earlier);
    ASSERT_EQ(sources.size(), files.size());
    EXPECT_EQ(sources[0], (std::vector<std::string> { "antigo", "c" }))
        << "600 shared bytes before 200; b holds only chunks of a's old copy; pouco holds a chunk of a, but it is 1/101 of pouco";
    EXPECT_EQ(sources[1], (std::vector<std::string> { "a" })) << "chunk 3 alone counts, and a names one file of both releases";
    EXPECT_TRUE(sources[2].empty());
    EXPECT_EQ(sources[3], (std::vector<std::string> { "parte" })) << "a third of a small file is worth reading it";
    EXPECT_TRUE(sources[4].empty()) << "a 40th of a large file is not";

    // Twenty files holding one chunk each of a large one: the first sixteen by path.
    std::vector<IndexedFile> many { indexed("grande", range(1, 41)) };
    // Each one-chunk file holds a 40th of grande. For the reason sources[4] is empty, none of them
    // lists grande, so capped[1] is empty.
    for (int i = 0; i < 20; ++i)
        many.push_back(indexed(format_number(i), { i + 1 }));
    // With no earlier release, sources come from the same release only.
    auto const capped = chunk_sources(many, {});
    ASSERT_EQ(capped[0].size(), k_max_sources);
    // Every small file shares the same 100 bytes, so path order breaks the tie: s00 to s15 are
    // kept and s16 to s19 dropped.
    EXPECT_EQ(capped[0].front(), "s00");
    EXPECT_EQ(capped[0].back(), "s15");
    EXPECT_TRUE(capped[1].empty());
}

// Files in memory as a patch's sides, chunked as a publisher chunks them.
PatchSide side_of(crypto::Bytes const& bytes)
{
    // read_at captures `bytes` by reference, so the vector must outlive the returned side.
    PatchSide side;
    side.size = static_cast<std::int64_t>(bytes.size());
    Chunker const chunker(k_small);
    std::size_t at = 0;
    for (std::size_t length : chunk_lengths(chunker, bytes)) {
        // Each chunk records its k_small length, frame size 0 and the SHA-256 of its bytes.
        side.chunks.push_back({ static_cast<std::uint32_t>(length), 0, *crypto::sha256(crypto::ByteView(bytes).subspan(at, length)) });
        at += length;
    }
    side.read_at = [&bytes](std::int64_t offset, std::span<std::uint8_t> buffer) -> Status {
        // A read that starts before 0 or reaches past the end fails instead of copying part of a
        // buffer.
        if (offset < 0 || static_cast<std::size_t>(offset) + buffer.size() > bytes.size())
            return fail("read past the end");
        std::copy_n(bytes.begin() + offset, buffer.size(), buffer.begin());
        return {};
    };
    return side;
}

Expected<crypto::Bytes> patch_of(crypto::Bytes const& old_bytes, crypto::Bytes const& new_bytes)
{
    crypto::Bytes patch;
    // make_patch's output pieces are appended in order into one buffer, and TRY returns its first
    // error.
    TRY(make_patch(side_of(old_bytes), side_of(new_bytes), 3, 2, [&](crypto::ByteView b) -> Status {
        patch.insert(patch.end(), b.begin(), b.end());
        return {};
    }));
    return patch;
}

// Applies `patch` to `old_bytes` for a new file of `new_size` bytes, as a stream read in pieces of
// 1000 bytes.
Expected<crypto::Bytes> applied(crypto::Bytes const& patch, crypto::Bytes const& old_bytes, std::int64_t new_size)
{
    std::size_t at = 0;
    crypto::Bytes out;
    auto const old_side = side_of(old_bytes);
    TRY(apply_patch(
        [&](std::span<std::uint8_t> buffer) -> Expected<std::size_t> {
            // Reads at most 1000 bytes, fewer near the end, and 0 once the patch is used up.
            std::size_t const n = std::min({ buffer.size(), patch.size() - at, std::size_t { 1000 } });
            std::copy_n(patch.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
            at += n;
            return n;
        },
        static_cast<std::int64_t>(old_bytes.size()), old_side.read_at, new_size, [&](crypto::ByteView b) -> Status {
            out.insert(out.end(), b.begin(), b.end());
            return {}; }));
    return out;
}

crypto::Bytes joined(std::initializer_list<crypto::Bytes> parts)
{
    crypto::Bytes out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bytes from index `from` up to but not including `to`.
crypto::Bytes slice(crypto::Bytes const& b, std::size_t from, std::size_t to) { return crypto::Bytes(b.begin() + from, b.begin() + to); }

// A patch gives the new file exactly, whatever changed, and costs about the bytes that are new: an
// edit in the middle of a large file is not paid for with the rest of it.
TEST(PatchTest, RoundTripsAndCostsTheNewBytes)
{
    std::size_t const size = 9 * 1024 * 1024 + 123; // three segments, the last a short one
    crypto::Bytes const old_bytes = random_bytes(size, 1);
    crypto::Bytes const fresh = random_bytes(64 * 1024, 2);
    struct Case {
        char const* name;
        crypto::Bytes old_bytes;
        crypto::Bytes new_bytes;
        std::size_t most; // largest acceptable patch
    };
    // `most` is the cost allowed. For edits it is near the inserted or overwritten bytes plus
    // overhead. It is the bare header when the new file is empty, and far below the file when
    // blocks move.
    for (auto const& c : std::initializer_list<Case> {
             { "inserts", old_bytes, joined({ slice(old_bytes, 0, 100000), slice(fresh, 0, 5000), slice(old_bytes, 100000, 6000000), slice(fresh, 5000, 9000), slice(old_bytes, 6000000, size) }), 12000 },
             { "deletes", old_bytes, joined({ slice(old_bytes, 0, 70000), slice(old_bytes, 90000, 5000000), slice(old_bytes, 5300000, size) }), 3000 },
             { "overwrites", old_bytes, joined({ slice(old_bytes, 0, 4194000), slice(fresh, 0, 2000), slice(old_bytes, 4196000, size) }), 5000 },
             { "grew a lot", slice(old_bytes, 0, 100000), joined({ slice(old_bytes, 0, 100000), random_bytes(3 * 1024 * 1024, 3) }), 3 * 1024 * 1024 + 4000 },
             { "shrank a lot", old_bytes, slice(old_bytes, 2000000, 2100000), 2000 },
             { "from an empty file", {}, slice(fresh, 0, 30000), 32000 },
             { "to an empty file", old_bytes, {}, k_patch_header_size },
             { "identical", old_bytes, old_bytes, 200 },
             // The segment where two far parts of the old file meet has one window, for the larger part.
             { "moved blocks", old_bytes, joined({ slice(old_bytes, 6000000, size), slice(old_bytes, 0, 6000000) }), 1024 * 1024 },
         }) {
        SCOPED_TRACE(c.name);
        auto const patch = patch_of(c.old_bytes, c.new_bytes);
        ASSERT_TRUE(patch.has_value()) << patch.error().text();
        EXPECT_LE(patch->size(), c.most);
        auto const back = applied(*patch, c.old_bytes, static_cast<std::int64_t>(c.new_bytes.size()));
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_TRUE(*back == c.new_bytes);
    }
}

// A damaged patch, or one applied to another file than it was made from, is refused at the first fault
// it shows; bytes it cannot tell apart from a good patch's give another file, which the caller's digest
// check refuses.
TEST(PatchTest, RefusesWhatIsNotThePatchOfTheseFiles)
{
    crypto::Bytes const old_bytes = random_bytes(5 * 1024 * 1024, 4);
    crypto::Bytes new_bytes = old_bytes;
    // Inserts 7000 bytes of 0x5a at one million, so the patch has one edit.
    new_bytes.insert(new_bytes.begin() + 1000000, 7000, 0x5a);
    auto const patch = patch_of(old_bytes, new_bytes);
    ASSERT_TRUE(patch.has_value()) << patch.error().text();
    std::int64_t const new_size = static_cast<std::int64_t>(new_bytes.size());
    crypto::Bytes other_old = old_bytes;
    // Same size as old_bytes with one bit changed past the edit, so no size check can tell the two
    // apart.
    other_old[2000000] ^= 1;
    struct Case {
        char const* name;
        std::function<void(crypto::Bytes&)> spoil;
        crypto::Bytes const* old_file;
        std::int64_t new_size;
    };
    // The first seven cases spoil the patch bytes: its format, its length, a segment header, a
    // frame, a window and a segment kind. The last three pair a good patch with an old file of
    // another size, another new size, or an old file that differs in one bit.
    for (auto const& c : std::initializer_list<Case> {
             { "another format", [](crypto::Bytes& p) { p[0] = 'X'; }, &old_bytes, new_size },
             { "truncated", [](crypto::Bytes& p) { p.resize(p.size() - 10); }, &old_bytes, new_size },
             { "cut after a segment's header", [](crypto::Bytes& p) { p.resize(k_patch_header_size + k_segment_header_size); }, &old_bytes, new_size },
             { "bytes after its end", [](crypto::Bytes& p) { p.push_back(0); }, &old_bytes, new_size },
             { "a frame's byte changed", [](crypto::Bytes& p) { p[k_patch_header_size + k_segment_header_size + 8] ^= 0xff; }, &old_bytes, new_size },
             { "a window past the old file", [](crypto::Bytes& p) { p[k_patch_header_size + 7] = 0x40; }, &old_bytes, new_size },
             { "a segment of unknown kind", [](crypto::Bytes& p) { p[k_patch_header_size + 20] = 7; }, &old_bytes, new_size },
             { "an old file of another size", [](crypto::Bytes&) {}, &new_bytes, new_size },
             { "a new file of another size", [](crypto::Bytes&) {}, &old_bytes, new_size + 1 },
             { "another old file of the same size", [](crypto::Bytes&) {}, &other_old, new_size },
         }) {
        SCOPED_TRACE(c.name);
        crypto::Bytes spoiled = *patch;
        c.spoil(spoiled);
        auto const back = applied(spoiled, *c.old_file, c.new_size);
        // Either a refusal or an output other than new_bytes passes. The changed bit in the old
        // file may only show up as a different result, which the caller's digest check refuses.
        EXPECT_TRUE(!back.has_value() || *back != new_bytes);
    }
}

}
}
