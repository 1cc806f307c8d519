/*
 * Builds byte-level patches from each earlier release's version of a file to the new one, and
 * stores them in the chunk store. For each delta entry, publica_remendos walks the earlier
 * releases. It skips those whose file is missing, identical, or already covered by a patch. The
 * new side is opened once per file. Each earlier file is chunked with the new file's parameters
 * and checked against its own manifest by earlier_side. store_patch streams the patch into a
 * temporary file, hashing and counting as it writes, and then renames it to the path derived from
 * its digest. Both sides read through shared handles, so the patch's threads can use them at the
 * same time.
 */
#include "client-release/patch_publish.h"

#include "core/format.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "delta/chunker.h"
#include "delta/index.h"
#include "delta/patch.h"
#include "platform/fs.h"

#include <memory>
#include <random>
#include <thread>

namespace cm::release {

namespace stdfs = std::filesystem;

namespace {

// Reads a file at offsets through one handle shared by the patch's threads (pread needs no lock).
delta::ReadAtFn reader_at(std::shared_ptr<platform::fs::File> file)
{
    // The lambda holds the shared_ptr, so the file stays open as long as any copy of the reader
    // exists.
    return [file](std::int64_t offset, std::span<std::uint8_t> buffer) {
        return file->read_at(offset, std::span(reinterpret_cast<char*>(buffer.data()), buffer.size()));
    };
}

// The earlier version of a file, chunked with the new release's parameters and checked against the
// digest its manifest gives.
Expected<delta::PatchSide> earlier_side(stdfs::path const& path, update::Arquivo const& arquivo, delta::ChunkParams const& params)
{
    // The file is streamed once for chunking and hashing here, then reopened at the end for random
    // access.
    auto in = TRY(platform::fs::open_read(path.string()));
    delta::PatchSide side;
    crypto::Sha256 whole;
    delta::Chunker const chunker(params);
    auto walked = delta::for_each_chunk(
        chunker, [&](std::span<std::uint8_t> buffer) { return in.read(std::span(reinterpret_cast<char*>(buffer.data()), buffer.size())); },
        [&](std::uint64_t, crypto::ByteView chunk) -> Status {
            auto const digest = TRY(crypto::sha256(chunk));
            side.chunks.push_back({ static_cast<std::uint32_t>(chunk.size()), 0, digest });
            side.size += static_cast<std::int64_t>(chunk.size());
            // The whole-file digest is fed from the same chunks, so a single read yields both the
            // chunk list and the file's hash.
            whole.update(chunk);
            return {};
        });
    TRY(std::move(walked));
    // Both the byte count and the hex digest must match the earlier manifest before the file is
    // used as a patch source.
    if (side.size != arquivo.Tamanho || crypto::hex_encode(TRY(whole.finish())) != arquivo.SHA256)
        return fail(format("%s não confere com o manifesto da sua release", path.string()));
    side.read_at = reader_at(std::make_shared<platform::fs::File>(TRY(platform::fs::open_read(path.string()))));
    return side;
}

// Writes one patch into the store under its digest, through a temporary and a rename.
Expected<delta::PatchRef> store_patch(delta::PatchSide const& old_side, delta::PatchSide const& new_side, stdfs::path const& pedacos)
{
    TRY(platform::fs::create_directories(pedacos.string()));
    // Each thread has its own generator, seeded once, for temporary names like
    // "remendo.123456789.novo" below 10^9.
    static thread_local std::mt19937_64 rng { std::random_device {}() };
    std::string const temp = (pedacos / format("remendo.%d.novo", rng() % 1000000000)).string();
    delta::PatchRef ref;
    crypto::Sha256 sha;
    {
        auto out = TRY(platform::fs::create(temp));
        // Each output block updates the digest, the size and the temporary file in one pass.
        // hardware_concurrency may return 0, so max keeps at least one thread.
        auto made = delta::make_patch(old_side, new_side, k_patch_level, std::max(1u, std::thread::hardware_concurrency()), [&](crypto::ByteView bytes) {
            sha.update(bytes);
            ref.size += static_cast<std::int64_t>(bytes.size());
            return out.write(std::span(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
        });
        // close is checked as well, so a failure while flushing counts as a failed patch. The
        // temporary file is removed on any failure.
        if (made)
            made = out.close();
        if (!made) {
            (void)platform::fs::remove(temp);
            return fail(made.error());
        }
    }
    ref.sha256 = crypto::hex_encode(TRY(sha.finish()));
    // The final name depends only on the patch's digest, so identical patches from different
    // publications land at the same path.
    stdfs::path const name = pedacos / delta::patch_store_path(ref.sha256);
    auto placed = platform::fs::create_directories(name.parent_path().string());
    if (placed)
        placed = platform::fs::rename(temp, name.string());
    if (!placed) {
        (void)platform::fs::remove(temp);
        return fail(placed.error());
    }
    return ref;
}

}

Expected<RemendosPublicados> publica_remendos(delta::DeltaDoc& doc, std::vector<delta::IndexedFile> const& indexed, stdfs::path const& saida,
    stdfs::path const& pedacos, std::vector<ReleaseAnterior> const& anteriores)
{
    RemendosPublicados r;
    // doc.files[i] and indexed[i] describe the same file. The loop stops at the shorter of the two
    // lists.
    for (std::size_t i = 0; i < doc.files.size() && i < indexed.size(); ++i) {
        auto& f = doc.files[i];
        delta::PatchSide new_side;
        for (auto const& anterior : anteriores) {
            // A file keeps at most k_max_patches patches. Earlier entries of `anteriores` are
            // served first, so the newest releases win.
            if (f.patches.size() == delta::k_max_patches)
                break;
            auto const& old_files = anterior.manifesto.Arquivos;
            auto old = std::find_if(old_files.begin(), old_files.end(), [&](update::Arquivo const& a) { return a.Caminho == f.path; });
            // If two earlier releases hold the same version of a file, the old_sha256 test lets
            // only the first produce a patch.
            if (old == old_files.end() || old->SHA256 == f.sha256
                || std::any_of(f.patches.begin(), f.patches.end(), [&](delta::PatchRef const& p) { return p.old_sha256 == old->SHA256; }))
                continue;
            // The new file is opened lazily, only when some earlier release needs a patch. It is
            // then reused for all of them.
            if (!new_side.read_at) {
                new_side.size = indexed[i].size;
                new_side.chunks = indexed[i].chunks;
                new_side.read_at = reader_at(std::make_shared<platform::fs::File>(TRY(platform::fs::open_read((saida / f.path).string()))));
            }
            // The old file is chunked with the new file's own parameters, so the two chunk lists
            // are comparable.
            auto const old_side = TRY(earlier_side(anterior.raiz / f.path, *old, indexed[i].params));
            auto ref = TRY(store_patch(old_side, new_side, pedacos));
            // A patch of 900 KB for a 600 KB file is not listed, and its bytes are not counted.
            if (ref.size >= f.size)
                continue;
            ref.old_sha256 = old->SHA256;
            ref.old_size = old->Tamanho;
            r.bytes += ref.size;
            ++r.remendos;
            f.patches.push_back(std::move(ref));
        }
    }
    return r;
}

}
