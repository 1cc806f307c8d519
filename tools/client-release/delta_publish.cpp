/*
 * Splits the larger files of a release into chunks, stores each chunk compressed under a name
 * derived from its SHA-256 and writes one index per file. It also reads back an earlier release's
 * indexes and verifies a published release against its manifest and store. publica_pedacos gathers
 * new chunks into batches. store_batch compresses each batch on several threads and writes it
 * through write_atomically, so a chunk or index file appears only under its final name. The frame
 * sizes learned while storing fill each index entry before the index is encoded.
 * le_pedacos_anteriores and verifica_delta both start from read_delta_doc, which checks delta.json
 * against its signature and segment rule.
 */
#include "client-release/delta_publish.h"

#include "core/format.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "delta/index.h"
#include "delta/zstd.h"
#include "platform/fs.h"
#include "update/release_check.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <random>
#include <thread>

namespace cm::release {

namespace stdfs = std::filesystem;

namespace {

// Reads in 64 KiB blocks and fails as soon as the total passes `limit`, so a file of exactly
// `limit` bytes is accepted and a larger one is never read in full.
Expected<crypto::Bytes> read_whole(stdfs::path const& path, std::int64_t limit)
{
    auto in = TRY(platform::fs::open_read(path.string()));
    crypto::Bytes out;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::size_t const n = TRY(in.read(buffer));
        if (n == 0)
            return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (static_cast<std::int64_t>(out.size()) > limit)
            return fail(format("%s tem mais de %d bytes", path.string(), limit));
    }
}

// Writes `data` at `path` through a temporary beside it and a rename.
Status write_atomically(stdfs::path const& path, crypto::ByteView data)
{
    TRY(platform::fs::create_directories(path.parent_path().string()));
    // The generator is per thread because store_batch's workers call this at the same time. The
    // random suffix keeps concurrent writers of the same target from sharing a temporary name.
    static thread_local std::mt19937_64 rng { std::random_device {}() };
    std::string const temp = path.string() + format(".%d.novo", rng() % 1000000000);
    {
        auto out = TRY(platform::fs::create(temp));
        TRY(out.write(std::span(reinterpret_cast<char const*>(data.data()), data.size())));
        TRY(out.close());
    }
    // If the rename fails, the temporary is removed and the target keeps whatever it held before.
    if (auto renamed = platform::fs::rename(temp, path.string()); !renamed) {
        (void)platform::fs::remove(temp);
        return renamed;
    }
    return {};
}

// Chunks waiting to be compressed and stored, at most `k_batch` of them.
struct Pending {
    std::string name;
    crypto::Bytes bytes;
};
// Limits memory to 64 uncompressed chunks at a time, and gives the threads in store_batch a unit
// of parallel work.
constexpr std::size_t k_batch = 64;

// Compresses and stores the chunks of `batch`, recording each one's frame size under its name.
Status store_batch(std::vector<Pending>& batch, stdfs::path const& pedacos, int nivel, std::map<std::string, std::uint32_t>& frame_sizes,
    DeltaPublicado& r)
{
    if (batch.empty())
        return {};
    // Each worker writes only to the slots of the indexes it claims, so the per-item error and
    // size vectors need no lock.
    std::vector<std::optional<Error>> errors(batch.size());
    std::vector<std::int64_t> sizes(batch.size());
    std::atomic<std::size_t> next { 0 };
    auto work = [&] {
        // Each thread claims the next index from the shared atomic counter, so every chunk is
        // compressed exactly once, whichever thread gets it.
        for (std::size_t i; (i = next++) < batch.size();) {
            auto frame = delta::zstd_compress(batch[i].bytes, nivel);
            if (!frame) {
                errors[i] = frame.error();
                continue;
            }
            sizes[i] = static_cast<std::int64_t>(frame->size());
            if (auto written = write_atomically(pedacos / batch[i].name, *frame); !written)
                errors[i] = written.error();
        }
    };
    // At least one worker, and no more than there are chunks. hardware_concurrency may report 0,
    // which the clamp turns into 1.
    unsigned const workers = std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(batch.size()));
    std::vector<std::jthread> threads;
    for (unsigned t = 1; t < workers; ++t)
        threads.emplace_back(work);
    // The calling thread is one of the workers. Clearing the jthreads joins the rest, so every
    // slot is filled before the results are read.
    work();
    threads.clear();
    // Reports the first failure in batch order. Sizes and counters change only for chunks before
    // that failure, and the batch is cleared only on success.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (errors[i])
            return fail(errorf("gravar o pedaço %s: %w", batch[i].name, *errors[i]));
        r.bytes_comprimidos += sizes[i];
        frame_sizes[batch[i].name] = static_cast<std::uint32_t>(sizes[i]);
    }
    r.pedacos_novos += static_cast<std::int64_t>(batch.size());
    batch.clear();
    return {};
}

bool present(stdfs::path const& path) { return platform::fs::stat(path.string()).has_value(); }

// A release tree's delta.json and delta.sig, judged with `chave` and `regra`.
Expected<delta::DeltaDoc> read_delta_doc(stdfs::path const& raiz, crypto::ByteView chave, update::SegmentRule const& regra)
{
    auto json = TRY(read_whole(raiz / k_delta_json, delta::k_delta_doc_limit));
    auto sig = TRY(read_whole(raiz / k_delta_sig, update::k_limite_documento));
    return update::check_delta(crypto::text_of(json), crypto::text_of(sig), chave, regra);
}

}

Expected<DeltaPublicado> publica_pedacos(stdfs::path const& saida, update::Manifesto const& manifesto, stdfs::path const& pedacos,
    DeltaPublicacao const& o, std::vector<delta::IndexedFile> const& earlier)
{
    // Rejects bad chunking parameters before any file is opened or any chunk is written.
    TRY(delta::check_params(o.params));
    DeltaPublicado r;
    r.doc.version = manifesto.Versao;
    r.doc.segment = manifesto.Segmento;
    delta::Chunker const chunker(o.params);
    std::vector<Pending> batch;
    std::vector<delta::IndexedFile> indexed;
    for (auto const& a : manifesto.Arquivos) {
        if (a.Tamanho < o.minimo)
            continue;
        auto in = TRY(platform::fs::open_read((saida / a.Caminho).string()));
        std::vector<delta::ChunkEntry> entries;
        // The frame size of every chunk of the file stored so far or found in the store; a chunk that
        // appears twice in one batch is stored once.
        std::map<std::string, std::uint32_t> frame_sizes;
        std::map<std::string, bool> queued;
        auto walked = delta::for_each_chunk(
            chunker,
            [&](std::span<std::uint8_t> buffer) { return in.read(std::span(reinterpret_cast<char*>(buffer.data()), buffer.size())); },
            [&](std::uint64_t, crypto::ByteView chunk) -> Status {
                auto digest = TRY(crypto::sha256(chunk));
                // The frame size is stored as 0 for now. It is filled in from frame_sizes after
                // the file's last batch is stored.
                entries.push_back({ static_cast<std::uint32_t>(chunk.size()), 0, digest });
                std::string const name = delta::chunk_store_path(crypto::hex_encode(digest));
                // A name already queued in the open batch or already known is not stored again.
                // Its entry is still kept, so the index lists every chunk in file order.
                if (queued.contains(name) || frame_sizes.contains(name))
                    return {};
                if (auto stored = platform::fs::stat((pedacos / name).string())) {
                    // A chunk already in the store takes its frame size from the file size, capped
                    // at the uint32 range. An oversized file then fails the frame size check
                    // below.
                    frame_sizes[name] = static_cast<std::uint32_t>(std::min<std::int64_t>(stored->size, std::numeric_limits<std::uint32_t>::max()));
                    return {};
                }
                queued[name] = true;
                batch.push_back({ name, crypto::Bytes(chunk.begin(), chunk.end()) });
                if (batch.size() == k_batch) {
                    TRY(store_batch(batch, pedacos, o.nivel, frame_sizes, r));
                    // Names from the stored batch are now in frame_sizes, so clearing `queued`
                    // still leaves them deduplicated.
                    queued.clear();
                }
                return {};
            });
        TRY(std::move(walked));
        // Stores the file's last, partial batch, so every name in `entries` has a frame size
        // before the lookup below.
        TRY(store_batch(batch, pedacos, o.nivel, frame_sizes, r));
        for (auto& e : entries) {
            std::string const name = delta::chunk_store_path(crypto::hex_encode(e.sha256));
            e.frame_size = frame_sizes.at(name);
            // A stored chunk with a frame size of zero, or one larger than the chunk's length
            // allows, stops the publish, since the index would name a chunk that cannot be what it
            // claims.
            if (e.frame_size == 0 || e.frame_size > delta::frame_size_limit(e.length))
                return fail(format("o pedaço %s da pasta de pedaços tem %d bytes, não é um pedaço de %d", name, e.frame_size, e.length));
        }
        std::string const index = delta::encode_index(entries);
        std::string const index_sha = crypto::hex_encode(TRY(crypto::sha256(index)));
        // Indexes are stored under their own digest, so an identical index from any release is
        // written only once.
        stdfs::path const index_path = pedacos / delta::index_store_path(index_sha);
        if (!present(index_path))
            TRY(write_atomically(index_path, crypto::bytes_of(index)));
        // Patches and sources are left empty here. `doc.files` and `indexed` get one element each
        // per chunked file, so the sources can be matched to files by position below.
        r.doc.files.push_back({ a.Caminho, a.SHA256, a.Tamanho, o.params, index_sha, {}, {} });
        indexed.push_back({ a.Caminho, a.Tamanho, o.params, std::move(entries) });
    }
    auto sources = delta::chunk_sources(indexed, earlier);
    for (std::size_t i = 0; i < r.doc.files.size(); ++i)
        r.doc.files[i].sources = std::move(sources[i]);
    r.indexed = std::move(indexed);
    return r;
}

Expected<std::vector<delta::IndexedFile>> le_pedacos_anteriores(stdfs::path const& anterior, stdfs::path const& pedacos, crypto::ByteView chave,
    update::SegmentRule const& regra)
{
    std::vector<delta::IndexedFile> out;
    // An earlier tree with no delta.json gives an empty list, not an error.
    if (!present(anterior / k_delta_json))
        return out;
    auto doc = read_delta_doc(anterior, chave, regra);
    if (!doc)
        return fail(errorf("delta.json da release anterior: %w", doc.error()));
    for (auto const& f : doc->files) {
        // Looks in the shared store first, then in the earlier tree's own store. A file whose
        // index is in neither, or does not check, is skipped, so the result may hold fewer files
        // than the document lists.
        for (stdfs::path const& store : { pedacos, anterior / k_pedacos }) {
            auto index = read_whole(store / delta::index_store_path(f.index_sha256), delta::index_size_limit(f));
            if (!index)
                continue;
            auto entries = delta::check_index(*index, f);
            if (!entries)
                continue;
            out.push_back({ f.path, f.size, f.params, std::move(*entries) });
            break;
        }
    }
    return out;
}

Expected<VerificacaoDelta> verifica_delta(stdfs::path const& raiz, stdfs::path const& pedacos, update::Manifesto const& manifesto,
    crypto::ByteView chave, update::SegmentRule const& regra)
{
    VerificacaoDelta v;
    // Either document alone counts as present, so a delta.json without its signature, or the
    // reverse, reaches read_delta_doc and fails there.
    if (!present(raiz / k_delta_json) && !present(raiz / k_delta_sig))
        return v;
    v.presente = true;
    auto doc = read_delta_doc(raiz, chave, regra);
    // A signature that does not match the key gets its own message, separate from other read or
    // check errors.
    if (!doc && doc.error().same(update::ErrAssinaturaInvalida()))
        return fail("a assinatura de delta.json não confere com a chave");
    if (!doc)
        return fail(doc.error());
    v.arquivos = doc->files.size();

    std::map<std::string, update::Arquivo const*> by_path;
    for (auto const& a : manifesto.Arquivos)
        by_path[a.Caminho] = &a;
    // Each fault is recorded and the check moves on to the next file or chunk, so one run lists
    // every problem and does not stop at the first.
    for (auto const& f : doc->files) {
        auto problem = [&](std::string const& text) { v.problemas.push_back(format("%s (delta): %s", f.path, text)); };
        auto it = by_path.find(f.path);
        if (it == by_path.end()) {
            problem("não está no manifesto");
            continue;
        }
        if (it->second->SHA256 != f.sha256 || it->second->Tamanho != f.size) {
            problem("sha256 ou tamanho diferente do manifesto");
            continue;
        }
        auto index = read_whole(pedacos / delta::index_store_path(f.index_sha256), delta::index_size_limit(f));
        if (!index) {
            problem(format("índice ilegível: %v", index.error()));
            continue;
        }
        auto entries = delta::check_index(*index, f);
        if (!entries) {
            problem(entries.error().text());
            continue;
        }
        crypto::Sha256 whole;
        bool chunks_ok = true;
        for (auto const& e : *entries) {
            ++v.pedacos;
            std::string const name = delta::chunk_store_path(crypto::hex_encode(e.sha256));
            auto frame = read_whole(pedacos / name, delta::frame_size_limit(e.length));
            if (!frame) {
                problem(format("pedaço %s ilegível: %v", name, frame.error()));
                chunks_ok = false;
                continue;
            }
            // Compares the stored frame size with the index before decompressing, which also keeps
            // the read bounded by the index's own figure.
            if (frame->size() != e.frame_size) {
                problem(format("pedaço %s tem %d bytes; o índice diz %d", name, frame->size(), e.frame_size));
                chunks_ok = false;
                continue;
            }
            auto bytes = delta::zstd_decompress(*frame, e.length);
            if (!bytes) {
                problem(format("pedaço %s inválido: %v", name, bytes.error()));
                chunks_ok = false;
                continue;
            }
            // A failure to compute the digest ends the whole check as an error. A mismatch is only
            // recorded as a problem.
            if (TRY(crypto::sha256(*bytes)) != e.sha256) {
                problem(format("pedaço %s não confere com o seu nome", name));
                chunks_ok = false;
                continue;
            }
            whole.update(*bytes);
        }
        // The whole-file digest is compared only when every chunk was read and checked, since a
        // skipped chunk would leave the running hash incomplete.
        if (chunks_ok && crypto::hex_encode(TRY(whole.finish())) != f.sha256)
            problem("os pedaços do índice não formam o arquivo");
        // A patch is checked as the updater checks its transfer: present, of its size and digest.
        for (auto const& patch : f.patches) {
            std::string const name = delta::patch_store_path(patch.sha256);
            auto info = platform::fs::stat((pedacos / name).string());
            // The size is checked before the file is hashed, so a missing patch or one of the
            // wrong size is never read.
            if (!info || info->size != patch.size) {
                problem(format("remendo %s ausente ou de outro tamanho", name));
                continue;
            }
            auto digest = update::hashDoArquivo((pedacos / name).string());
            if (!digest || *digest != patch.sha256)
                problem(format("remendo %s não confere com o seu nome", name));
        }
    }
    return v;
}

}
