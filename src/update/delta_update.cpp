#include "update/delta_update.h"

#include "core/format.h"
#include "core/log.h"
#include "core/scope_guard.h"
#include "crypto/hex.h"
#include "delta/chunker.h"
#include "delta/zstd.h"
#include "net/flow.h"
#include "net/url.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/estado.h"
#include "update/release_check.h"
#include "update/retry.h"
#include "update/throttle.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace cm::update {

namespace {

namespace fs = platform::fs;

constexpr char k_store[] = "pedacos/";

// One GET of a small body of at most `limit` bytes; a document of the release is asked for fresh, as
// the manifest is, and the store's immutable files as they are.
Expected<std::string> fetch_once(Context const& ctx, Atualizador const& at, std::string const& nome, std::int64_t limit, bool fresh,
    std::optional<Clock::duration>& retry_after)
{
    if (!at.Cliente)
        return fail(Error("atualizador sem cliente HTTPS"));
    std::string const url = TRY(net::join_url(at.Base, nome));
    net::RequestOptions options;
    if (fresh)
        options.headers.push_back({ "Cache-Control", "no-cache" });
    options.stall = net::StallLimit { at.limits.stall_window, at.limits.stall_min_bytes };
    auto response = TRY(at.Cliente->get(ctx, url, options));
    if (response.status() != 200)
        return fail(status_error(response, nome, retry_after));
    std::string body;
    std::array<char, 65536> buffer;
    for (;;) {
        std::size_t const n = TRY(response.read(buffer));
        if (n == 0)
            break;
        body.append(buffer.data(), n);
        if (static_cast<std::int64_t>(body.size()) > limit)
            return fail(format("%s tem mais de %d bytes", nome, limit));
    }
    return body;
}

// The same, tried again after passing failures as a file's transfer is.
Expected<std::string> fetch(Context const& ctx, Atualizador const& at, std::string const& nome, std::int64_t limit, bool fresh = false)
{
    for (int retry = 1;;) {
        std::optional<Clock::duration> retry_after;
        auto body = fetch_once(ctx, at, nome, limit, fresh, retry_after);
        if (body)
            return body;
        auto const wait = wait_before(ctx, at.limits, nome, body.error(), retry, retry_after);
        if (!wait)
            return body;
        if (!is(body.error(), net::err_paused()))
            ++retry;
        if (!ctx.sleep_for(*wait))
            return fail(*ctx.err());
    }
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

Expected<DeltaPlan> plan_delta(Context const& ctx, Atualizador const& at, Arquivo const& arquivo, delta::DeltaFile const& entry)
{
    DeltaPlan plan { arquivo, entry, {}, {}, {}, false, 0 };
    std::string const index = TRY(fetch(ctx, at, k_store + delta::index_store_path(entry.index_sha256), delta::index_size_limit(entry)));
    plan.chunks = TRY(delta::check_index(crypto::bytes_of(index), entry));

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
    std::string const frame = TRY(fetch(ctx, at, k_store + name, c.frame_size));
    if (frame.size() != c.frame_size)
        return fail(format("pedaço %s tem %d bytes; o índice diz %d", name, frame.size(), c.frame_size));
    auto bytes = delta::zstd_decompress(crypto::bytes_of(frame), c.length);
    if (!bytes)
        return fail(errorf("pedaço %s: %w", name, bytes.error()));
    if (TRY(crypto::sha256(*bytes)) != c.sha256)
        return fail(format("pedaço %s não confere com o seu nome", name));
    return std::move(*bytes);
}

// The chunks a delta fetches, several at once: each worker thread takes the next chunk in file order
// and fetches it on a connection of its own, at most `window` chunks ahead of the one the writer waits
// for, so that memory holds a few chunks whatever the file's size. The first failure cancels the other
// fetches through the child context and is what the writer gets.
class ChunkFetcher {
public:
    ChunkFetcher(Context const& ctx, Atualizador const& at, std::vector<delta::ChunkEntry const*> wanted, std::size_t workers)
        : m_run(ctx.with_cancel())
        , m_at(at)
        , m_wanted(std::move(wanted))
        , m_window(2 * workers)
    {
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (std::exception const& err) {
                // The threads already running share the chunks among themselves.
                if (m_threads.empty())
                    record(errorf("cannot start a chunk fetch: %s", err.what()));
                break;
            }
        }
    }

    ~ChunkFetcher()
    {
        m_run.cancel();
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }

    ChunkFetcher(ChunkFetcher const&) = delete;
    ChunkFetcher& operator=(ChunkFetcher const&) = delete;

    // The next wanted chunk in file order, once it has come and passed its checks.
    Expected<crypto::Bytes> next()
    {
        std::unique_lock lock(m_mutex);
        std::size_t const at = m_taken_by_writer;
        m_changed.wait(lock, [&] { return m_failure || m_ready.contains(at); });
        if (m_failure)
            return fail(*m_failure);
        auto bytes = std::move(m_ready.extract(at).mapped());
        ++m_taken_by_writer;
        lock.unlock();
        // A slot of the window is free again.
        m_changed.notify_all();
        return bytes;
    }

private:
    void work()
    {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopped || m_failure || m_next >= m_wanted.size() || m_next < m_taken_by_writer + m_window; });
                if (m_stopped || m_failure || m_next >= m_wanted.size())
                    return;
                index = m_next++;
            }
            auto bytes = fetch_chunk(m_run, m_at, *m_wanted[index]);
            if (!bytes) {
                record(bytes.error());
                return;
            }
            {
                std::lock_guard lock(m_mutex);
                m_ready.emplace(index, std::move(*bytes));
            }
            m_changed.notify_all();
        }
    }

    void record(Error const& err)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_failure)
                m_failure = err;
        }
        m_run.cancel();
        m_changed.notify_all();
    }

    Context const m_run;
    Atualizador const& m_at;
    std::vector<delta::ChunkEntry const*> const m_wanted;
    std::size_t const m_window;
    // Guarded by `m_mutex`: the next chunk to take, the one the writer waits for, the chunks that came
    // and wait for the writer, and the first failure.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_next = 0;
    std::size_t m_taken_by_writer = 0;
    std::map<std::size_t, crypto::Bytes> m_ready;
    std::optional<Error> m_failure;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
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
