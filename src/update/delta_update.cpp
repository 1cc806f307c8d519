#include "update/delta_update.h"

#include "core/format.h"
#include "core/log.h"
#include "core/scope_guard.h"
#include "crypto/hex.h"
#include "delta/chunker.h"
#include "delta/zstd.h"
#include "net/url.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/release_check.h"
#include "update/retry.h"
#include "update/throttle.h"

#include <array>

namespace cm::update {

namespace {

namespace fs = platform::fs;

constexpr char k_store[] = "pedacos/";

Error const& err_passing()
{
    static Error const e("status passageiro");
    return e;
}

Error const& err_not_found()
{
    static Error const e("ausente no servidor");
    return e;
}

// One GET of a small body of at most `limit` bytes.
Expected<std::string> fetch_once(Context const& ctx, Atualizador const& at, std::string const& nome, std::int64_t limit)
{
    if (!at.Cliente)
        return fail(Error("atualizador sem cliente HTTPS"));
    std::string const url = TRY(net::join_url(at.Base, nome));
    net::RequestOptions options;
    options.stall = net::StallLimit { at.limits.stall_window, at.limits.stall_min_bytes };
    auto response = TRY(at.Cliente->get(ctx, url, options));
    int const status = response.status();
    if (status != 200) {
        response.close();
        std::string message = format("servidor respondeu %d para %s", status, nome);
        if (status == 404)
            return fail(Error::wrapping(std::move(message), err_not_found()));
        if (is_passing_status(status))
            return fail(Error::wrapping(std::move(message), err_passing()));
        return fail(Error(std::move(message)));
    }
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
Expected<std::string> fetch(Context const& ctx, Atualizador const& at, std::string const& nome, std::int64_t limit)
{
    for (int retry = 1;; ++retry) {
        auto body = fetch_once(ctx, at, nome, limit);
        if (body)
            return body;
        bool const passing = !ctx.done() && (is(body.error(), net::err_connection()) || is(body.error(), err_passing()));
        if (!passing || retry > at.limits.max_retries)
            return body;
        if (!ctx.sleep_for(backoff(at.limits, retry, 0.5)))
            return fail(*ctx.err());
    }
}

std::string_view text_of(crypto::Bytes const& bytes) { return { reinterpret_cast<char const*>(bytes.data()), bytes.size() }; }

}

std::optional<delta::DeltaDoc> load_delta_doc(Context const& ctx, Atualizador const& at)
{
    auto json = fetch(ctx, at, "delta.json", delta::k_delta_doc_limit);
    if (!json) {
        logf("delta.json: %v; arquivos inteiros", json.error());
        return std::nullopt;
    }
    auto sig = fetch(ctx, at, "delta.sig", k_limite_documento);
    if (!sig) {
        logf("delta.sig: %v; arquivos inteiros", sig.error());
        return std::nullopt;
    }
    auto doc = check_delta(*json, *sig, at.Chave);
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
    std::int64_t const index_limit = static_cast<std::int64_t>(delta::k_index_header_size)
        + static_cast<std::int64_t>(delta::k_index_entry_size) * (entry.size / entry.params.minimum + 2);
    std::string const index = TRY(fetch(ctx, at, k_store + delta::index_store_path(entry.index_sha256), index_limit));
    if (crypto::hex_encode(TRY(crypto::sha256(index))) != entry.index_sha256)
        return fail("o índice não confere com o seu nome");
    plan.chunks = TRY(delta::decode_index(crypto::bytes_of(index), entry.params.maximum, entry.size));

    std::map<crypto::Sha256Digest, bool> wanted;
    for (auto const& c : plan.chunks)
        wanted[c.sha256] = true;
    std::string const destino = platform::local_path(at.Pasta, arquivo.Caminho);
    plan.sources.push_back(destino);
    if (auto info = fs::stat(destino + k_sufixo_temporario); info && !info->is_directory) {
        plan.sources.push_back(destino + k_sufixo_temporario);
        plan.partial_is_source = true;
    }
    delta::Chunker const chunker(entry.params);
    for (std::size_t s = 0; s < plan.sources.size(); ++s) {
        auto file = fs::open_read(plan.sources[s]);
        if (!file)
            continue;
        auto walked = delta::for_each_chunk(
            chunker, [&](std::span<std::uint8_t> buffer) { return file->read(std::span(reinterpret_cast<char*>(buffer.data()), buffer.size())); },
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
        TRY(std::move(walked));
    }
    for (auto const& c : plan.chunks) {
        if (!plan.local.contains(c.sha256))
            plan.to_fetch += c.length;
    }
    return plan;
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
    auto out = TRY(fs::create_new(temporary));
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
            std::string const name = delta::chunk_store_path(crypto::hex_encode(c.sha256));
            // A zstd frame is never much larger than its content; anything far beyond is not one.
            std::string const frame = TRY(fetch(ctx, at, k_store + name, std::int64_t { c.length } + c.length / 64 + 1024));
            auto bytes = delta::zstd_decompress(crypto::bytes_of(frame), c.length);
            if (!bytes)
                return fail(errorf("pedaço %s: %w", name, bytes.error()));
            if (TRY(crypto::sha256(*bytes)) != c.sha256)
                return fail(format("pedaço %s não confere com o seu nome", name));
            TRY(out.write(text_of(*bytes)));
            whole.update(*bytes);
            feito += c.length;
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
