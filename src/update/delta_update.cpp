#include "update/delta_update.h"

#include "core/format.h"
#include "core/log.h"
#include "core/scope_guard.h"
#include "crypto/hex.h"
#include "delta/chunker.h"
#include "delta/patch.h"
#include "delta/zstd.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "transfer/partial.h"
#include "update/compare.h"
#include "update/folder_records.h"
#include "update/transfers.h"
#include "update/release_check.h"
#include "transfer/request.h"
#include "transfer/response.h"
#include "transfer/retry.h"
#include "transfer/scheduler.h"
#include "update/throttle.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace cm::update {

namespace {

namespace fs = platform::fs;

constexpr char k_store[] = "pedacos/";

// A small body of at most `limit` bytes, tried again after passing failures as a file's transfer is.
// A document of the release is asked for fresh, as the manifest is, and the store's immutable files
// as they are. `check`, when given, judges the body: bytes it refuses count against the source they
// came from (WrongBytes), and another source is asked when one is healthy.
Expected<std::string> fetch(Context const& ctx, Atualizador const& at, std::string const& nome, std::int64_t limit, bool document = false,
    std::function<Status(std::string const&)> const& check = {})
{
    transfer::ReleaseRequest const request { nome, document ? transfer::Kind::Document : transfer::Kind::File, document, std::nullopt, std::nullopt, true };
    return transfer::retrying(ctx, at.limits, nome, [&](transfer::Attempt& attempt) -> Expected<std::string> {
        auto sent = TRY(transfer::send(ctx, at.release(), request, attempt));
        auto& response = sent.response;
        if (response.status() != 200)
            return fail(sent.source.failed(ctx, transfer::status_error(response, nome, attempt), attempt));
        auto body = transfer::read_bounded(response, limit, nome);
        if (!body)
            return fail(sent.source.failed(ctx, body.error(), attempt));
        if (check) {
            if (auto checked = check(*body); !checked)
                return fail(sent.source.failed(ctx, checked.error(), attempt, MirrorSet::Outcome::WrongBytes));
        }
        sent.source.report(MirrorSet::Outcome::Success);
        return body;
    });
}

}

std::optional<delta::DeltaDoc> load_delta_doc(Context const& ctx, Atualizador const& at)
{
    auto json = fetch(ctx, at, "delta.json", delta::k_delta_doc_limit, true);
    if (!json) {
        logf("delta.json: %v; arquivos inteiros", json.error());
        return std::nullopt;
    }
    auto sig = fetch(ctx, at, "delta.sig", k_limite_documento, true);
    if (!sig) {
        logf("delta.sig: %v; arquivos inteiros", sig.error());
        return std::nullopt;
    }
    auto const rule = segment_rule(at);
    if (!rule) {
        logf("delta.json: %v; arquivos inteiros", rule.error());
        return std::nullopt;
    }
    auto doc = check_delta(*json, *sig, at.Chave, *rule);
    if (!doc) {
        logf("delta.json recusado: %v; arquivos inteiros", doc.error());
        return std::nullopt;
    }
    return std::move(*doc);
}

delta::DeltaFile const* delta_entry(delta::DeltaDoc const& doc, Arquivo const& arquivo)
{
    for (auto const& f : doc.files) {
        if (f.path == arquivo.Caminho)
            return f.sha256 == arquivo.SHA256 && f.size == arquivo.Tamanho ? &f : nullptr;
    }
    return nullptr;
}

std::optional<delta::PatchRef> choose_patch(Context const& ctx, Atualizador const& at, Arquivo const& arquivo, delta::DeltaFile const& entry,
    StateRecord const& previous)
{
    if (entry.patches.empty())
        return std::nullopt;
    std::string const destino = platform::local_path(at.Pasta, arquivo.Caminho);
    auto info = fs::stat(destino);
    if (!info || !info->is_regular)
        return std::nullopt;
    auto const fits = [&](std::string const& digest) -> std::optional<delta::PatchRef> {
        for (auto const& p : entry.patches) {
            if (p.old_size == info->size && p.old_sha256 == digest)
                return p;
        }
        return std::nullopt;
    };
    if (auto known = previous.files.find(arquivo.Caminho); known != previous.files.end() && !previous.full_check_due
        && same_file(known->second, *info) && !is_racy(known->second)) {
        if (auto p = fits(known->second.sha256))
            return p;
    }
    if (std::none_of(entry.patches.begin(), entry.patches.end(), [&](delta::PatchRef const& p) { return p.old_size == info->size; })) {
        logf("%s: nenhum remendo parte da cópia no disco (%d bytes); pedaços", arquivo.Caminho, info->size);
        return std::nullopt;
    }
    auto digest = hash_file(destino, ctx);
    if (!digest) {
        if (!ctx.done())
            logf("%s: cópia no disco ilegível para um remendo (%v); pedaços", arquivo.Caminho, digest.error());
        return std::nullopt;
    }
    auto p = fits(*digest);
    if (!p)
        logf("%s: nenhum remendo parte da cópia no disco (sha256 %s); pedaços", arquivo.Caminho, *digest);
    return p;
}

namespace {

// The bytes of a patch's transfer, counted into the run's figures from the calling thread.
class PatchCount final : public ByteCount {
public:
    PatchCount(std::int64_t& feito, std::int64_t& total, std::string const& text, Avisa const& avisa)
        : m_feito(feito)
        , m_total(total)
        , m_text(text)
        , m_avisa(avisa)
    {
    }
    void found(std::int64_t bytes) override { m_feito += bytes; }
    void wrote(std::int64_t bytes) override
    {
        m_feito += bytes;
        if (m_throttle.due(Clock::now()) && m_avisa)
            m_avisa(k_fase_baixando, m_text, m_feito, m_total);
    }
    // Bytes thrown away come again: the total grows by them so that the bytes done never go back.
    void dropped(std::int64_t bytes) override { m_total += bytes; }

private:
    std::int64_t& m_feito;
    std::int64_t& m_total;
    std::string const& m_text;
    Avisa const& m_avisa;
    ReportThrottle m_throttle;
};

}

Status apply_patch(Context const& ctx, Atualizador const& at, Arquivo const& arquivo, delta::PatchRef const& patch, std::int64_t& feito,
    std::int64_t& total, std::string const& text, Avisa const& avisa)
{
    std::string const destino = platform::local_path(at.Pasta, arquivo.Caminho);
    std::string const temporary = destino + k_sufixo_temporario;
    std::string const patch_local = destino + transfer::k_sufixo_remendo;
    // The fetched patch goes whatever happens: once applied it is worth nothing, and a refused one
    // would be refused again.
    ScopeGuard drop_patch([&] {
        for (auto const& beside : transfer::files_beside(patch_local))
            (void)fs::remove(beside);
    });
    PatchCount count(feito, total, text, avisa);
    TRY(download_to(at, ctx, Arquivo { k_store + delta::patch_store_path(patch.sha256), patch.sha256, patch.size }, patch_local, count));

    ArmedScopeGuard restore([&] { (void)fs::remove(temporary); });
    auto old = TRY(fs::open_read(destino));
    auto patch_in = TRY(fs::open_read(patch_local + k_sufixo_temporario));
    auto out = TRY(fs::create(temporary));
    crypto::Sha256 whole;
    std::int64_t written = 0;
    TRY(delta::apply_patch(
        [&](std::span<std::uint8_t> buffer) -> Expected<std::size_t> {
            if (ctx.done())
                return fail(*ctx.err());
            return patch_in.read(std::span(reinterpret_cast<char*>(buffer.data()), buffer.size()));
        },
        patch.old_size, [&](std::int64_t offset, std::span<std::uint8_t> buffer) { return old.read_at(offset, std::span(reinterpret_cast<char*>(buffer.data()), buffer.size())); },
        arquivo.Tamanho,
        [&](crypto::ByteView bytes) -> Status {
            whole.update(bytes);
            written += static_cast<std::int64_t>(bytes.size());
            return out.write(crypto::text_of(bytes));
        }));
    if (written != arquivo.Tamanho || crypto::hex_encode(TRY(whole.finish())) != arquivo.SHA256)
        return fail(format("%s: o arquivo feito com o remendo não confere com o manifesto", arquivo.Caminho));
    TRY(out.sync());
    TRY(out.close());
    restore.disarm();
    // A validator of an earlier partial spoke of bytes that are gone; the temporary holds the whole file now.
    (void)fs::remove(destino + k_sufixo_validador);
    return {};
}

Expected<DeltaPlan> plan_delta(Context const& ctx, Atualizador const& at, Arquivo const& arquivo, delta::DeltaFile const& entry)
{
    DeltaPlan plan { arquivo, entry, {}, {}, {}, false, 0 };
    auto const check = [&](std::string const& body) -> Status {
        plan.chunks = TRY(delta::check_index(crypto::bytes_of(body), entry));
        return {};
    };
    TRY(fetch(ctx, at, k_store + delta::index_store_path(entry.index_sha256), delta::index_size_limit(entry), false, check));

    std::map<crypto::Sha256Digest, bool> wanted;
    for (auto const& c : plan.chunks)
        wanted[c.sha256] = true;
    // The file's old copy, the other files of the folder that delta.json names, and the file's partial,
    // last since it holds the same chunks as the old copy when it resumes nothing.
    std::string const destino = platform::local_path(at.Pasta, arquivo.Caminho);
    plan.sources.push_back(destino);
    for (auto const& source : entry.sources) {
        std::string const local = platform::local_path(at.Pasta, source);
        if (auto info = fs::stat(local); info && info->is_regular)
            plan.sources.push_back(local);
    }
    if (auto info = fs::stat(destino + k_sufixo_temporario); info && info->is_regular) {
        plan.sources.push_back(destino + k_sufixo_temporario);
        plan.partial_is_source = true;
    }
    // Every source is a hint: one that cannot be read to its end gives nothing, and the others still
    // count; only a regular file is read, and no further than its size when it was opened. Only a
    // cancelled run ends the plan.
    delta::Chunker const chunker(entry.params);
    for (std::size_t s = 0; s < plan.sources.size() && plan.local.size() < wanted.size(); ++s) {
        auto file = fs::open_read(plan.sources[s]);
        if (!file)
            continue;
        auto walked = delta::for_each_chunk(
            chunker,
            [&](std::span<std::uint8_t> buffer) -> Expected<std::size_t> {
                if (ctx.done())
                    return fail(*ctx.err());
                return file->read(std::span(reinterpret_cast<char*>(buffer.data()), buffer.size()));
            },
            [&](std::uint64_t offset, crypto::ByteView chunk) -> Status {
                if (ctx.done())
                    return fail(*ctx.err());
                auto digest = crypto::sha256(chunk);
                if (!digest)
                    return fail(digest.error());
                if (wanted.contains(*digest) && !plan.local.contains(*digest))
                    plan.local[*digest] = { s, static_cast<std::int64_t>(offset) };
                return {};
            });
        if (!walked) {
            if (ctx.done())
                return fail(walked.error());
            logf("%s: fonte de pedaços ilegível, ignorada: %v", arquivo.Caminho, walked.error());
            std::erase_if(plan.local, [s](auto const& found) { return found.second.source == s; });
        }
    }
    for (auto const& c : plan.chunks) {
        if (!plan.local.contains(c.sha256))
            plan.to_fetch += c.frame_size;
    }
    return plan;
}

namespace {

// One chunk of the store, fetched, checked to be the frame size the index gives, decompressed to its
// exact length and checked against its digest.
Expected<crypto::Bytes> fetch_chunk(Context const& ctx, Atualizador const& at, delta::ChunkEntry const& c)
{
    std::string const name = delta::chunk_store_path(crypto::hex_encode(c.sha256));
    crypto::Bytes bytes;
    // A chunk whose frame does not give its bytes is one the source got wrong: another may have it right.
    auto const check = [&](std::string const& frame) -> Status {
        if (frame.size() != c.frame_size)
            return fail(format("pedaço %s tem %d bytes; o índice diz %d", name, frame.size(), c.frame_size));
        auto decoded = delta::zstd_decompress(crypto::bytes_of(frame), c.length);
        if (!decoded)
            return fail(errorf("pedaço %s: %w", name, decoded.error()));
        if (TRY(crypto::sha256(*decoded)) != c.sha256)
            return fail(format("pedaço %s não confere com o seu nome", name));
        bytes = std::move(*decoded);
        return {};
    };
    TRY(fetch(ctx, at, k_store + name, c.frame_size, false, check));
    return bytes;
}

// The chunks a delta fetches, several at once: each is a job of a transfer pool, added in file order
// and at most `window` chunks ahead of the one the writer waits for, so that memory holds a few chunks
// whatever the file's size. The pool's first failure is what the writer gets.
class ChunkFetcher {
public:
    ChunkFetcher(Context const& ctx, Atualizador const& at, std::vector<delta::ChunkEntry const*> wanted, std::size_t workers)
        : m_at(at)
        , m_wanted(std::move(wanted))
        , m_window(2 * workers)
        , m_pool(ctx, workers, [this] {
            {
                std::lock_guard lock(m_mutex);
            }
            m_changed.notify_all();
        })
    {
        std::lock_guard lock(m_mutex);
        while (m_added < m_wanted.size() && m_added < m_window)
            add_locked();
    }

    ChunkFetcher(ChunkFetcher const&) = delete;
    ChunkFetcher& operator=(ChunkFetcher const&) = delete;

    // The next wanted chunk in file order, once it has come and passed its checks.
    Expected<crypto::Bytes> next()
    {
        std::unique_lock lock(m_mutex);
        std::size_t const at = m_taken_by_writer;
        std::optional<Error> failure;
        m_changed.wait(lock, [&] {
            failure = m_pool.failure();
            return failure || m_ready.contains(at);
        });
        if (failure)
            return fail(*failure);
        auto bytes = std::move(m_ready.extract(at).mapped());
        ++m_taken_by_writer;
        // A slot of the window is free again.
        if (m_added < m_wanted.size())
            add_locked();
        return bytes;
    }

private:
    void add_locked()
    {
        std::size_t const index = m_added++;
        m_pool.add([this, index](Context const& run) -> Status {
            auto bytes = TRY(fetch_chunk(run, m_at, *m_wanted[index]));
            {
                std::lock_guard lock(m_mutex);
                m_ready.emplace(index, std::move(bytes));
            }
            m_changed.notify_all();
            return {};
        });
    }

    Atualizador const& m_at;
    std::vector<delta::ChunkEntry const*> const m_wanted;
    std::size_t const m_window;
    // Guarded by `m_mutex`: the chunks given to the pool, the one the writer waits for, and the chunks
    // that came and wait for the writer.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_added = 0;
    std::size_t m_taken_by_writer = 0;
    std::map<std::size_t, crypto::Bytes> m_ready;
    // Last, so that its workers are gone before what they use.
    transfer::Scheduler m_pool;
};

}

Status apply_delta(Context const& ctx, Atualizador const& at, DeltaPlan const& plan, std::int64_t& feito, std::int64_t total,
    std::string const& text, Avisa const& avisa)
{
    std::string const destino = platform::local_path(at.Pasta, plan.arquivo.Caminho);
    std::string const temporary = destino + k_sufixo_temporario;
    std::vector<std::string> sources = plan.sources;
    if (plan.partial_is_source) {
        TRY(fs::rename(temporary, destino + k_sufixo_origem));
        sources.back() = destino + k_sufixo_origem;
    }
    // A failure puts the folder back as it was: no temporary of the delta's, the partial in its place.
    ArmedScopeGuard restore([&] {
        (void)fs::remove(temporary);
        if (plan.partial_is_source)
            (void)fs::rename(destino + k_sufixo_origem, temporary);
    });

    std::vector<fs::File> open(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
        if (auto file = fs::open_read(sources[s]))
            open[s] = std::move(*file);
    }
    auto out = TRY(fs::create(temporary));

    // With more than one transfer allowed, the chunks to fetch come from worker threads while this
    // thread writes the file in order; with one, each is fetched here when the writer reaches it.
    std::vector<delta::ChunkEntry const*> wanted;
    for (auto const& c : plan.chunks) {
        if (!plan.local.contains(c.sha256))
            wanted.push_back(&c);
    }
    std::size_t const workers = std::min(static_cast<std::size_t>(std::max(at.limits.parallel_transfers, 1)), wanted.size());
    std::optional<ChunkFetcher> fetcher;
    if (workers > 1)
        fetcher.emplace(ctx, at, std::move(wanted), workers);

    crypto::Sha256 whole;
    std::int64_t written = 0;
    std::vector<char> local_buffer;
    ReportThrottle throttle;
    for (auto const& c : plan.chunks) {
        if (ctx.done())
            return fail(*ctx.err());
        if (auto it = plan.local.find(c.sha256); it != plan.local.end()) {
            local_buffer.resize(c.length);
            TRY(open[it->second.source].read_at(it->second.offset, local_buffer));
            TRY(out.write(local_buffer));
            whole.update(std::string_view(local_buffer.data(), local_buffer.size()));
        } else {
            auto const bytes = TRY(fetcher ? fetcher->next() : fetch_chunk(ctx, at, c));
            TRY(out.write(crypto::text_of(bytes)));
            whole.update(bytes);
            feito += c.frame_size;
            if (throttle.due(Clock::now()) && avisa)
                avisa(k_fase_baixando, text, feito, total);
        }
        written += c.length;
    }
    if (written != plan.arquivo.Tamanho || crypto::hex_encode(TRY(whole.finish())) != plan.arquivo.SHA256)
        return fail(format("%s: o arquivo montado dos pedaços não confere com o manifesto", plan.arquivo.Caminho));
    TRY(out.sync());
    TRY(out.close());
    restore.disarm();
    // The partial's validator spoke of bytes that are gone; the temporary holds the whole file now.
    (void)fs::remove(destino + k_sufixo_origem);
    (void)fs::remove(destino + k_sufixo_validador);
    return {};
}

}
