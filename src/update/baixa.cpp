// One file's download: resuming what an interrupted transfer left, trying again after passing
// failures, and leaving a verified temporary for the commit phase.

#include "update/update.h"

#include "core/format.h"
#include "core/log.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "net/url.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/retry.h"
#include "update/throttle.h"
#include "update/transfers.h"

#include <limits>
#include <memory>
#include <random>

namespace cm::update {

namespace {

namespace fs = platform::fs;

// One transfer buffer per file, as large as a typical TLS record batch.
constexpr std::size_t k_transfer_buffer = 65536;

// A validator file is a few short lines; anything longer is not one of ours.
constexpr std::size_t k_validator_limit = 4096;

// The answer was not the rest of the file that the request asked for: the transfer starts over from
// byte 0 at once, without counting as a retry (the next request carries no range, so this cannot
// repeat).
Error const& err_start_over()
{
    static Error const e("resposta nao continua o arquivo");
    return e;
}

// A status that a later attempt may not get (see is_passing_status).
Error const& err_passing_status()
{
    static Error const e("status passageiro");
    return e;
}

std::string duration_text(std::chrono::milliseconds d)
{
    if (d.count() % 1000 == 0)
        return format("%d s", static_cast<std::int64_t>(d.count() / 1000));
    return format("%d ms", static_cast<std::int64_t>(d.count()));
}

double jitter()
{
    thread_local std::mt19937_64 random { std::random_device {}() };
    return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

Expected<std::string> read_small_file(std::string const& path, std::size_t limit)
{
    auto file = TRY(fs::open_read(path));
    std::string text;
    char buffer[1024];
    while (text.size() <= limit) {
        std::size_t const n = TRY(file.read(buffer));
        if (n == 0)
            break;
        text.append(buffer, n);
    }
    return text;
}

// The validator file: "sha256 <manifest digest>" on its first line, then "etag <value>" or
// "last-modified <value>".
struct Validator {
    std::string sha256;
    std::string if_range; // the value to send as If-Range
};

std::string validator_text(std::string const& sha256, std::string_view kind, std::string const& value)
{
    return "sha256 " + sha256 + "\n" + std::string(kind) + " " + value + "\n";
}

std::optional<Validator> parse_validator(std::string_view text)
{
    Validator v;
    bool seen_validator = false;
    while (!text.empty()) {
        auto const end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string_view const line = text.substr(0, end);
        text.remove_prefix(end + 1);
        auto const blank = line.find(' ');
        if (blank == std::string_view::npos)
            return std::nullopt;
        std::string_view const kind = line.substr(0, blank);
        std::string_view const value = line.substr(blank + 1);
        if (kind == "sha256") {
            v.sha256 = std::string(value);
        } else if ((kind == "etag" || kind == "last-modified") && !value.empty()) {
            v.if_range = std::string(value);
            seen_validator = true;
        }
    }
    if (v.sha256.empty() || !seen_validator)
        return std::nullopt;
    return v;
}

// A strong ETag, else Last-Modified: the two validators that If-Range may carry. A weak ETag
// ("W/...") never matches in If-Range, so it is passed over.
std::optional<std::pair<std::string_view, std::string>> validator_of(net::Response const& response)
{
    if (auto etag = response.header("ETag"); etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"')
        return std::pair<std::string_view, std::string> { "etag", *etag };
    if (auto date = response.header("Last-Modified"); date && !date->empty())
        return std::pair<std::string_view, std::string> { "last-modified", *date };
    return std::nullopt;
}

// The bytes of one file's temporary that this run knows about: the open file, the digest of what it
// holds and its length, and the validator under which those bytes came.
struct Partial {
    std::string path;
    std::string validator_path;
    fs::File file;
    crypto::Sha256 hash;
    std::int64_t have = 0;
    std::optional<std::string> if_range;
    // Some of the bytes came through a byte range (this run's or an earlier one's).
    bool resumed = false;

    // Removes the temporary and its validator: the bytes were of another content, or failed the check.
    void discard()
    {
        if (file.is_open())
            (void)file.close();
        (void)fs::remove(path);
        (void)fs::remove(validator_path);
        hash = crypto::Sha256();
        have = 0;
        if_range.reset();
        resumed = false;
    }
};

struct Transfer {
    Atualizador const& at;
    Context const& ctx;
    Arquivo const& arquivo;
    Partial& partial;
    ByteCount& count;
    std::optional<Clock::duration> retry_after; // what the last answer asked for

    // Picks up a temporary that an earlier run left. True when it already holds the whole file with
    // the manifest's digest; otherwise `partial` holds what can be resumed (possibly nothing).
    bool load()
    {
        auto info = fs::stat(partial.path);
        if (!info || info->is_directory)
            return false;
        if (info->size == arquivo.Tamanho) {
            auto digest = hashDoArquivo(partial.path);
            if (digest && *digest == arquivo.SHA256)
                return true;
        }
        auto validator_file = read_small_file(partial.validator_path, k_validator_limit);
        auto validator = validator_file ? parse_validator(*validator_file) : std::nullopt;
        // Longer than the file, of another release's content, or without a validator: not resumable.
        if (info->size >= arquivo.Tamanho || !validator || validator->sha256 != arquivo.SHA256) {
            partial.discard();
            return false;
        }
        auto file = fs::open_resume(partial.path);
        if (!file) {
            partial.discard();
            return false;
        }
        partial.file = std::move(*file);
        auto buffer = std::make_unique_for_overwrite<char[]>(k_transfer_buffer);
        for (;;) {
            auto n = partial.file.read(std::span<char>(buffer.get(), k_transfer_buffer));
            if (!n || partial.have + static_cast<std::int64_t>(*n) > arquivo.Tamanho) {
                partial.discard();
                return false;
            }
            if (*n == 0)
                break;
            partial.hash.update(std::string_view(buffer.get(), *n));
            partial.have += static_cast<std::int64_t>(*n);
        }
        partial.if_range = validator->if_range;
        partial.resumed = true;
        return false;
    }

    void start_over()
    {
        count.dropped(partial.have);
        partial.discard();
    }

    // The temporary for a whole body: created empty, with the validator of the answer beside it
    // before any byte, so that the bytes on disk are always those of the validator next to them.
    Status start_fresh(net::Response const& response)
    {
        start_over();
        // Created anew, never truncated: a process that still holds an older temporary of this name open
        // (an updater frozen before the lock existed, say) writes into the removed file, not this one.
        partial.file = TRY(fs::create_new(partial.path));
        if (auto validator = validator_of(response)) {
            // Without its validator a temporary is merely not resumable, so a failure here is no error.
            if (fs::write_file(partial.validator_path, validator_text(arquivo.SHA256, validator->first, validator->second)))
                partial.if_range = validator->second;
        }
        return {};
    }

    // One request for what the temporary lacks, written to it as it arrives.
    Status attempt()
    {
        retry_after.reset();
        if (!at.Cliente)
            return fail(Error("atualizador sem cliente HTTPS"));
        // Bytes without a validator cannot be matched to the server's file: they go.
        if (partial.have > 0 && !partial.if_range)
            start_over();

        net::RequestOptions options;
        options.headers.push_back({ "Cache-Control", "no-cache" });
        options.stall = net::StallLimit { at.limits.stall_window, at.limits.stall_min_bytes };
        if (partial.have > 0) {
            options.headers.push_back({ "Range", format("bytes=%d-", partial.have) });
            options.headers.push_back({ "If-Range", *partial.if_range });
            options.accept_gzip = false;
        }
        std::string const url = TRY(net::join_url(at.Base, arquivo.Caminho));
        auto response = TRY(at.Cliente->get(ctx, url, options));

        int const status = response.status();
        if (partial.have > 0 && (status == 206 || status == 416)) {
            auto const range = parse_content_range(response.header("Content-Range").value_or(""));
            auto const coding = response.header("Content-Encoding");
            bool const continues = status == 206 && range && range->first == partial.have && range->last == arquivo.Tamanho - 1
                && range->length == arquivo.Tamanho && (!coding || *coding == "identity");
            if (!continues) {
                response.close();
                start_over();
                return fail(err_start_over());
            }
            partial.resumed = true;
        } else if (status == 200) {
            TRY(start_fresh(response));
        } else {
            auto const wait_header = response.header("Retry-After");
            response.close();
            std::string message = format("servidor respondeu %d para %s", status, arquivo.Caminho);
            if (!is_passing_status(status))
                return fail(Error(std::move(message)));
            if (wait_header)
                retry_after = parse_retry_after(*wait_header, std::chrono::system_clock::now());
            return fail(Error::wrapping(std::move(message), err_passing_status()));
        }

        auto buffer = std::make_unique_for_overwrite<char[]>(k_transfer_buffer);
        // Reading stops after one byte more than the manifest's size: enough to tell a longer body apart.
        std::int64_t const limit = arquivo.Tamanho < std::numeric_limits<std::int64_t>::max() ? arquivo.Tamanho + 1 : arquivo.Tamanho;
        while (partial.have < limit) {
            std::size_t const room = static_cast<std::size_t>(std::min<std::int64_t>(limit - partial.have, k_transfer_buffer));
            auto n = response.read(std::span<char>(buffer.get(), room));
            if (!n) {
                if (is(n.error(), net::err_stalled()))
                    return fail(Error::wrapping(format("%s: sem dados do servidor há %s", arquivo.Caminho, duration_text(at.limits.stall_window)), n.error()));
                return fail(n.error());
            }
            if (*n == 0)
                break;
            std::string_view const chunk(buffer.get(), *n);
            TRY(partial.file.write(chunk));
            partial.hash.update(chunk);
            partial.have += static_cast<std::int64_t>(*n);
            count.wrote(static_cast<std::int64_t>(*n));
        }
        return {};
    }

    bool is_passing(Error const& err) const
    {
        return !ctx.done() && (is(err, net::err_connection()) || is(err, err_passing_status()));
    }

    // How long to wait before retry number `retry`, or nothing when the run's deadline would pass first.
    std::optional<Clock::duration> wait_before(int retry) const
    {
        Clock::duration wait = backoff(at.limits, retry, jitter());
        if (retry_after)
            wait = std::min<Clock::duration>(*retry_after, at.limits.retry_after_cap);
        if (auto deadline = ctx.deadline(); deadline && Clock::now() + wait >= *deadline)
            return std::nullopt;
        return wait;
    }
};

}

Status download_file(Atualizador const& at, Context const& ctx, Arquivo const& arquivo, ByteCount& count)
{
    auto const& limits = at.limits;
    std::string const destino = platform::local_path(at.Pasta, arquivo.Caminho);
    TRY(fs::create_directories(platform::local_path(destino, "..")));

    Partial partial;
    partial.path = destino + k_sufixo_temporario;
    partial.validator_path = destino + k_sufixo_validador;
    Transfer transfer { at, ctx, arquivo, partial, count, {} };
    bool verified = transfer.load();
    count.found(verified ? arquivo.Tamanho : partial.have);

    int retries = 0;
    bool checked_after_resume = false;
    while (!verified) {
        auto done = transfer.attempt();
        if (done) {
            auto digest = partial.have == arquivo.Tamanho ? partial.hash.finish() : Expected<crypto::Sha256Digest>(fail("tamanho"));
            if (digest && crypto::hex_encode(*digest) == arquivo.SHA256) {
                verified = true;
                break;
            }
            bool const resumed = partial.resumed;
            transfer.start_over();
            // Bytes from an earlier transfer may be what spoiled the file: one more from byte 0.
            if (resumed && !checked_after_resume) {
                checked_after_resume = true;
                continue;
            }
            return fail(Error::wrapping(format("%s chegou corrompido, tente de novo", arquivo.Caminho), err_corrupted()));
        }
        Error const& err = done.error();
        if (is(err, err_start_over()))
            continue;
        if (!transfer.is_passing(err) || retries >= limits.max_retries)
            return fail(err);
        ++retries;
        auto const wait = transfer.wait_before(retries);
        if (!wait)
            return fail(err);
        logf("%s: %v; nova tentativa (%d de %d) em %d ms", arquivo.Caminho, err, retries, limits.max_retries,
            static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count()));
        if (!ctx.sleep_for(*wait))
            return fail(errorf("%s: %w", arquivo.Caminho, *ctx.err()));
    }

    // The verified bytes reach the disk before the commit phase may rename them over the old file.
    if (!partial.file.is_open())
        partial.file = TRY(fs::open_resume(partial.path));
    TRY(partial.file.sync());
    return partial.file.close();
}

namespace {

// The counter of a run whose files go one after another: every chunk adds to it, and the loop that
// wrote the chunk reports on the file's first chunk and then at most every 100 ms.
class SerialCount final : public ByteCount {
public:
    SerialCount(std::int64_t& feito, std::int64_t total, std::string text, Avisa const& avisa)
        : m_feito(feito)
        , m_total(total)
        , m_text(std::move(text))
        , m_avisa(avisa)
    {
    }

    void found(std::int64_t bytes) override { m_feito += bytes; }
    void dropped(std::int64_t bytes) override { m_feito -= bytes; }
    void wrote(std::int64_t bytes) override
    {
        m_feito += bytes;
        if (m_throttle.due(Clock::now()) && m_avisa)
            m_avisa(k_fase_baixando, m_text, m_feito, m_total);
    }

private:
    std::int64_t& m_feito;
    std::int64_t m_total;
    std::string m_text;
    Avisa const& m_avisa;
    ReportThrottle m_throttle;
};

}

Status Atualizador::baixa(Context const& ctx, Arquivo const& arquivo, std::int64_t& feito, std::int64_t total,
    std::string const& versao, Avisa const& avisa) const
{
    SerialCount count(feito, total, fill(Textos->downloading, "version", versao), avisa);
    return download_file(*this, ctx, arquivo, count);
}

}
