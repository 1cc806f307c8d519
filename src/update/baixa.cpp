// One file's download: resuming what an interrupted transfer left, trying again after passing
// failures, and leaving a verified temporary for the commit phase.

#include "update/update.h"

#include "core/format.h"
#include "core/log.h"
#include "core/scope_guard.h"
#include "core/text.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "net/flow.h"
#include "net/url.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/compare.h"
#include "update/retry.h"
#include "update/throttle.h"
#include "update/transfers.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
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

std::string duration_text(std::chrono::milliseconds d)
{
    if (d.count() % 1000 == 0)
        return format("%d s", static_cast<std::int64_t>(d.count() / 1000));
    return format("%d ms", static_cast<std::int64_t>(d.count()));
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

// A span of bytes, from `first` up to `end` (not included).
struct Span {
    std::int64_t first = 0;
    std::int64_t end = 0;
};

// The validator file: "sha256 <manifest digest>" on its first line, then "etag <value>" or
// "last-modified <value>". While byte ranges are written into the temporary at their offsets it also
// holds "contiguous <count>" and a "range <first> <end>" line for every span past that prefix that is
// known to be written: only those bytes are the file's, and the rest may be holes.
struct Validator {
    std::string sha256;
    std::string kind;     // "etag" or "last-modified"
    std::string if_range; // the value to send as If-Range
    std::optional<std::int64_t> contiguous;
    std::vector<Span> written;
};

// A decimal count without sign or blanks.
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
            v.kind = std::string(kind);
            v.if_range = std::string(value);
            seen_validator = true;
        } else if (kind == "contiguous") {
            v.contiguous = parse_decimal(value);
            if (!v.contiguous)
                return std::nullopt;
        } else if (kind == "range") {
            auto const blank_between = value.find(' ');
            auto const first = parse_decimal(value.substr(0, blank_between));
            auto const end = blank_between == std::string_view::npos ? std::nullopt : parse_decimal(value.substr(blank_between + 1));
            if (!first || !end || *first >= *end)
                return std::nullopt;
            v.written.push_back(Span { *first, *end });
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

// The error of a failed read of a body: a stall says so in the player's words.
Error read_error(Error const& err, std::string const& caminho, Limits const& limits)
{
    if (is(err, net::err_stalled()))
        return Error::wrapping(format("%s: sem dados do servidor há %s", caminho, duration_text(limits.stall_window)), err);
    return err;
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
    std::string if_range_kind; // "etag" or "last-modified"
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

// The verified bytes reach the disk before the commit phase may rename them over the old file.
Status flush(Partial& partial)
{
    if (!partial.file.is_open())
        partial.file = TRY(fs::open_resume(partial.path));
    TRY(partial.file.sync());
    return partial.file.close();
}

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
        if (!info)
            return false;
        // A link, a FIFO or a device in the temporary's place was never written by a run: it goes
        // without being opened (a link itself, never what it names), and the transfer starts anew.
        if (!info->is_regular) {
            partial.discard();
            return false;
        }
        auto validator_file = read_small_file(partial.validator_path, k_validator_limit);
        auto validator = validator_file ? parse_validator(*validator_file) : std::nullopt;
        // Byte ranges were being written past a known prefix: only the prefix is kept.
        if (validator && validator->sha256 == arquivo.SHA256 && validator->contiguous && info->size > *validator->contiguous) {
            auto file = fs::open_resume(partial.path);
            if (!file || !file->truncate(*validator->contiguous)) {
                partial.discard();
                return false;
            }
            info->size = *validator->contiguous;
        }
        if (info->size == arquivo.Tamanho) {
            auto digest = hash_file(partial.path, ctx);
            if (digest && *digest == arquivo.SHA256)
                return true;
            // A run that ended meanwhile learnt nothing about the bytes; they stay for the next one.
            if (ctx.done())
                return false;
        }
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
            // A run that ends meanwhile leaves the bytes as they are, for the next one.
            if (ctx.done()) {
                (void)partial.file.close();
                partial.hash = crypto::Sha256();
                partial.have = 0;
                return false;
            }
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
        partial.if_range_kind = validator->kind;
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
        partial.file = TRY(fs::create(partial.path));
        if (auto validator = validator_of(response)) {
            // Without its validator a temporary is merely not resumable, so a failure here is no error.
            if (fs::write_file(partial.validator_path, validator_text(arquivo.SHA256, validator->first, validator->second))) {
                partial.if_range = validator->second;
                partial.if_range_kind = std::string(validator->first);
            }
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
            return fail(status_error(response, arquivo.Caminho, retry_after));
        }

        auto buffer = std::make_unique_for_overwrite<char[]>(k_transfer_buffer);
        // Reading stops after one byte more than the manifest's size: enough to tell a longer body apart.
        std::int64_t const limit = arquivo.Tamanho < std::numeric_limits<std::int64_t>::max() ? arquivo.Tamanho + 1 : arquivo.Tamanho;
        while (partial.have < limit) {
            std::size_t const room = static_cast<std::size_t>(std::min<std::int64_t>(limit - partial.have, k_transfer_buffer));
            auto n = response.read(std::span<char>(buffer.get(), room));
            if (!n)
                return fail(read_error(n.error(), arquivo.Caminho, at.limits));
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
        auto const wait = wait_before(ctx, limits, arquivo.Caminho, err, retries + 1, transfer.retry_after);
        if (!wait)
            return fail(err);
        if (!is(err, net::err_paused()))
            ++retries;
        if (!ctx.sleep_for(*wait))
            return fail(errorf("%s: %w", arquivo.Caminho, *ctx.err()));
    }

    return flush(partial);
}

// Byte ranges of one large file.

namespace {

// A range shorter than this is not worth a request of its own.
constexpr std::int64_t k_min_range = 1 << 20;

// How many bytes the ranges of a file write between two updates of its validator file.
constexpr std::int64_t k_record_every = 1 << 20;

// The server did not answer a range with the part asked for: it serves no ranges, or the file changed.
Error const& err_range_refused()
{
    static Error const e("the server did not answer with the range asked for");
    return e;
}

}

struct RangedDownload::State {
    State(Atualizador const& updater, Context const& run, Arquivo const& entry, int ranges)
        : at(updater)
        , parent(run)
        , ctx(run.with_cancel())
        , arquivo(entry)
        , max_ranges(std::max(ranges, 1))
        , path(platform::local_path(updater.Pasta, entry.Caminho) + k_sufixo_temporario)
        , validator_path(platform::local_path(updater.Pasta, entry.Caminho) + k_sufixo_validador)
    {
    }

    Atualizador const& at;
    Context parent;
    Context ctx; // ends every range of the file, and nothing else
    Arquivo arquivo;
    int max_ranges;
    std::string path;
    std::string validator_path;

    struct Range {
        std::int64_t begin = 0;
        std::int64_t end = 0;
        std::int64_t done = 0; // bytes written from `begin` on
        bool taken = false;
    };
    enum class Phase { Preparing,
        Ranges,
        Over };

    // Guards everything below but `file`, whose writes at offsets need no lock.
    mutable std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Preparing;
    std::vector<Range> ranges;
    int in_flight = 0;
    std::optional<Error> failure;
    bool refused = false;
    std::int64_t start = 0;      // the prefix the temporary held when the ranges began
    std::vector<Span> kept;      // spans past it that an earlier run's ranges wrote
    std::int64_t unrecorded = 0; // bytes written since the validator file last named them
    std::optional<std::string> if_range;
    std::string if_range_kind;
    fs::File file;

    // Ends the other ranges: after a failure or a refusal nothing they would bring is used. True for the
    // first failure, which alone is returned.
    bool stop(std::optional<Error> err)
    {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            if (err && !failure && !refused) {
                failure = err;
                first = true;
            }
            if (!err)
                refused = true;
        }
        ctx.cancel();
        return first;
    }

    bool stopped() const { return failure || refused; }

    // Rewrites the validator file with the prefix and every span written so far, joined where they
    // touch; called with `mutex` held, and only ever naming bytes already written. Without a validator
    // of the server's the bytes cannot be resumed, and no validator file stays.
    bool record_locked()
    {
        unrecorded = 0;
        std::vector<Span> spans = kept;
        for (auto const& range : ranges) {
            if (range.done > 0)
                spans.push_back(Span { range.begin, range.begin + range.done });
        }
        std::sort(spans.begin(), spans.end(), [](Span const& a, Span const& b) { return a.first < b.first; });
        std::int64_t contiguous = start;
        std::string lines;
        std::optional<Span> open;
        for (auto const& span : spans) {
            if (span.first <= contiguous) {
                contiguous = std::max(contiguous, span.end);
            } else if (open && span.first <= open->end) {
                open->end = std::max(open->end, span.end);
            } else {
                if (open)
                    lines += format("range %d %d\n", open->first, open->end);
                open = span;
            }
        }
        if (open)
            lines += format("range %d %d\n", open->first, open->end);
        // Written beside it and renamed over it: a run killed meanwhile leaves the old record or the new
        // one, never a part that would make the whole temporary unusable.
        std::string const fresh = validator_path + k_fresh_record_suffix;
        if (if_range && fs::write_file(fresh, validator_text(arquivo.SHA256, if_range_kind, *if_range) + format("contiguous %d\n", contiguous) + lines)
            && fs::rename(fresh, validator_path))
            return true;
        (void)fs::remove(fresh);
        (void)fs::remove(validator_path);
        return false;
    }

    // A request for bytes `first` to `last` (inclusive) under the validator of the bytes already there.
    Expected<net::Response> request(std::int64_t first, std::int64_t last, std::optional<Clock::duration>& retry_after) const
    {
        if (!at.Cliente)
            return fail(Error("atualizador sem cliente HTTPS"));
        net::RequestOptions options;
        options.headers.push_back({ "Cache-Control", "no-cache" });
        options.headers.push_back({ "Range", format("bytes=%d-%d", first, last) });
        if (if_range)
            options.headers.push_back({ "If-Range", *if_range });
        options.accept_gzip = false;
        options.stall = net::StallLimit { at.limits.stall_window, at.limits.stall_min_bytes };
        std::string const url = TRY(net::join_url(at.Base, arquivo.Caminho));
        auto response = TRY(at.Cliente->get(ctx, url, options));
        int const status = response.status();
        if (status == 206) {
            auto const range = parse_content_range(response.header("Content-Range").value_or(""));
            auto const coding = response.header("Content-Encoding");
            if (range && range->first == first && range->last == last && range->length == arquivo.Tamanho && (!coding || *coding == "identity"))
                return response;
            return fail(err_range_refused());
        }
        if (status == 200 || status == 416)
            return fail(err_range_refused());
        return fail(status_error(response, arquivo.Caminho, retry_after));
    }

    // The body of range `index`, written at its offset as it arrives.
    Status receive(std::size_t index, net::Response& response, ByteCount& count)
    {
        auto buffer = std::make_unique_for_overwrite<char[]>(k_transfer_buffer);
        for (;;) {
            std::int64_t offset = 0;
            std::int64_t left = 0;
            {
                std::lock_guard lock(mutex);
                auto const& range = ranges[index];
                offset = range.begin + range.done;
                left = range.end - offset;
            }
            if (left == 0)
                return {};
            std::size_t const room = static_cast<std::size_t>(std::min<std::int64_t>(left, k_transfer_buffer));
            auto n = response.read(std::span<char>(buffer.get(), room));
            if (!n)
                return fail(read_error(n.error(), arquivo.Caminho, at.limits));
            if (*n == 0)
                return fail(Error::wrapping(format("%s: the range ended early", arquivo.Caminho), net::err_connection()));
            TRY(file.write_at(offset, std::span<char const>(buffer.get(), *n)));
            {
                std::lock_guard lock(mutex);
                ranges[index].done += static_cast<std::int64_t>(*n);
                // A run that ends in any way loses at most this much of what its ranges brought.
                unrecorded += static_cast<std::int64_t>(*n);
                if (unrecorded >= k_record_every)
                    (void)record_locked();
            }
            count.wrote(static_cast<std::int64_t>(*n));
        }
    }

    // Range `index` to its end: `response` answers its first request when the lead already made it.
    // Passing failures are tried again after a back-off, from where the range stopped.
    Status fetch(std::size_t index, ByteCount& count, std::optional<net::Response> response)
    {
        int retries = 0;
        for (;;) {
            std::optional<Clock::duration> retry_after;
            auto done = [&]() -> Status {
                if (!response) {
                    std::int64_t first = 0;
                    std::int64_t last = 0;
                    {
                        std::lock_guard lock(mutex);
                        first = ranges[index].begin + ranges[index].done;
                        last = ranges[index].end - 1;
                    }
                    if (first > last)
                        return {};
                    response = TRY(request(first, last, retry_after));
                }
                auto body = std::move(*response);
                response.reset();
                return receive(index, body, count);
            }();
            if (done)
                return {};
            Error const err = done.error();
            if (is(err, err_range_refused())) {
                (void)stop(std::nullopt);
                return {};
            }
            auto const wait = wait_before(ctx, at.limits, arquivo.Caminho, err, retries + 1, retry_after);
            if (!wait) {
                if (stop(err))
                    return fail(err);
                return {};
            }
            if (!is(err, net::err_paused()))
                ++retries;
            if (!ctx.sleep_for(*wait)) {
                if (stop(errorf("%s: %w", arquivo.Caminho, *ctx.err())))
                    return fail(errorf("%s: %w", arquivo.Caminho, *ctx.err()));
                return {};
            }
        }
    }

    // The check of the whole temporary once every byte is in (`counted` of them count as done). One
    // that fails it starts over from byte 0 as one transfer: bytes of an earlier run, or ranges from
    // different copies of the file, may be what spoiled it.
    Status verify(ByteCount& count, std::int64_t counted)
    {
        auto digest = hash_file(path, parent);
        if (digest && *digest == arquivo.SHA256) {
            // A whole verified temporary needs no validator, and this one's would cut it back to its prefix.
            (void)fs::remove(validator_path);
            return {};
        }
        if (parent.done())
            return fail(errorf("%s: %w", arquivo.Caminho, *parent.err()));
        (void)fs::remove(path);
        (void)fs::remove(validator_path);
        count.dropped(counted);
        return download_file(at, parent, arquivo, count);
    }

    // Takes ranges that nobody has taken until none is left, the ranges stop, or one of them fails.
    Status take_ranges(ByteCount& count)
    {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                if (phase != Phase::Ranges || stopped())
                    return {};
                auto free = std::find_if(ranges.begin(), ranges.end(), [](Range const& r) { return !r.taken; });
                if (free == ranges.end())
                    return {};
                free->taken = true;
                ++in_flight;
                index = static_cast<std::size_t>(free - ranges.begin());
            }
            auto done = fetch(index, count, std::nullopt);
            {
                std::lock_guard lock(mutex);
                --in_flight;
            }
            changed.notify_all();
            if (!done)
                return done;
        }
    }
};

RangedDownload::RangedDownload(Atualizador const& at, Context const& ctx, Arquivo const& arquivo, int ranges)
    : m_state(std::make_unique<State>(at, ctx, arquivo, ranges))
{
}

RangedDownload::~RangedDownload() = default;

bool RangedDownload::open() const
{
    State const& s = *m_state;
    std::lock_guard lock(s.mutex);
    if (s.phase == State::Phase::Preparing)
        return true;
    return s.phase == State::Phase::Ranges && !s.stopped()
        && std::any_of(s.ranges.begin(), s.ranges.end(), [](State::Range const& r) { return !r.taken; });
}

Status RangedDownload::help(ByteCount& count)
{
    State& s = *m_state;
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.phase != State::Phase::Preparing; });
    }
    return s.take_ranges(count);
}

Status RangedDownload::lead(ByteCount& count)
{
    State& s = *m_state;
    // Helpers that still wait for the ranges never get any once the lead is done.
    auto over = ScopeGuard([&] {
        {
            std::lock_guard lock(s.mutex);
            s.phase = State::Phase::Over;
        }
        s.changed.notify_all();
    });
    auto const end_preparing = [&] {
        {
            std::lock_guard lock(s.mutex);
            s.phase = State::Phase::Over;
        }
        s.changed.notify_all();
    };
    std::string const destino = platform::local_path(s.at.Pasta, s.arquivo.Caminho);
    TRY(fs::create_directories(platform::local_path(destino, "..")));

    // Spans that an earlier run's ranges wrote past its prefix: only the holes between them are asked for.
    auto const recorded = [&]() -> std::optional<Validator> {
        auto text = read_small_file(s.validator_path, k_validator_limit);
        auto validator = text ? parse_validator(*text) : std::nullopt;
        auto const info = fs::stat(s.path);
        if (!validator || validator->sha256 != s.arquivo.SHA256 || !validator->contiguous || validator->written.empty() || !info || !info->is_regular)
            return std::nullopt;
        std::int64_t const limit = std::min(info->size, s.arquivo.Tamanho);
        bool const inside = *validator->contiguous <= limit
            && std::all_of(validator->written.begin(), validator->written.end(), [&](Span const& span) { return span.end <= limit; });
        return inside ? validator : std::nullopt;
    }();
    if (recorded) {
        s.start = *recorded->contiguous;
        s.kept = recorded->written;
        s.if_range = recorded->if_range;
        s.if_range_kind = recorded->kind;
    } else {
        Partial partial;
        partial.path = s.path;
        partial.validator_path = s.validator_path;
        Transfer earlier { s.at, s.ctx, s.arquivo, partial, count, {} };
        if (earlier.load()) {
            end_preparing();
            count.found(s.arquivo.Tamanho);
            return flush(partial);
        }
        // Bytes without a validator cannot be matched to the server's file.
        if (partial.have > 0 && !partial.if_range)
            partial.discard();
        if (partial.file.is_open())
            (void)partial.file.close();
        s.start = partial.have;
        s.if_range = partial.if_range;
        s.if_range_kind = partial.if_range_kind;
    }

    // The holes: what lies past the prefix and outside every span already written.
    std::vector<Span> written = s.kept;
    std::sort(written.begin(), written.end(), [](Span const& a, Span const& b) { return a.first < b.first; });
    std::vector<State::Range> ranges;
    std::int64_t found = s.arquivo.Tamanho;
    std::int64_t at = s.start;
    for (std::size_t i = 0; i <= written.size(); ++i) {
        std::int64_t const hole_end = i < written.size() ? written[i].first : s.arquivo.Tamanho;
        if (hole_end > at) {
            ranges.push_back(State::Range { at, hole_end, 0, false });
            found -= hole_end - at;
        }
        if (i < written.size())
            at = std::max(at, written[i].end);
    }
    count.found(found);
    // A single hole is cut into equal ranges; several holes each get one, and the largest are halved
    // while that gives ranges worth a request of their own.
    if (ranges.size() == 1) {
        auto const [first, end, done, taken] = ranges.front();
        std::int64_t const pieces = std::clamp<std::int64_t>((end - first) / k_min_range, 1, s.max_ranges);
        ranges.clear();
        for (std::int64_t i = 0; i < pieces; ++i)
            ranges.push_back(State::Range { first + (end - first) * i / pieces, first + (end - first) * (i + 1) / pieces, 0, false });
    }
    while (static_cast<int>(ranges.size()) < s.max_ranges) {
        auto largest = std::max_element(ranges.begin(), ranges.end(), [](State::Range const& a, State::Range const& b) { return a.end - a.begin < b.end - b.begin; });
        if (largest == ranges.end() || largest->end - largest->begin < 2 * k_min_range)
            break;
        std::int64_t const middle = largest->begin + (largest->end - largest->begin) / 2;
        State::Range const second { middle, largest->end, 0, false };
        largest->end = middle;
        ranges.insert(largest + 1, second);
    }
    if (ranges.empty()) {
        // Every byte is there already: only the check is left, of bytes flushed to the disk first.
        end_preparing();
        auto file = TRY(fs::open_resume(s.path));
        TRY(file.sync());
        TRY(file.close());
        return s.verify(count, found);
    }
    ranges.front().taken = true;

    std::optional<Clock::duration> ignored;
    auto first = s.request(ranges[0].begin, ranges[0].end - 1, ignored);
    if (!first) {
        // Whatever went wrong, the ordinary transfer deals with it: a server without ranges, a changed
        // file, a passing failure and its retries.
        end_preparing();
        count.dropped(found);
        return download_file(s.at, s.parent, s.arquivo, count);
    }
    if (!s.if_range) {
        if (auto validator = validator_of(*first)) {
            s.if_range = validator->second;
            s.if_range_kind = std::string(validator->first);
        }
    }
    if (!recorded && s.start == 0) {
        auto created = TRY(fs::create(s.path));
        TRY(created.close());
    }
    s.file = TRY(fs::open_resume(s.path));
    {
        std::lock_guard lock(s.mutex);
        s.ranges = std::move(ranges);
        // From here on the bytes past the prefix may have holes until every range is in; the validator
        // file says so before the first of them is written.
        (void)s.record_locked();
        s.in_flight = 1;
        s.phase = State::Phase::Ranges;
    }
    s.changed.notify_all();
    auto mine = s.fetch(0, count, std::move(*first));
    {
        std::lock_guard lock(s.mutex);
        --s.in_flight;
    }
    if (mine)
        mine = s.take_ranges(count);

    std::optional<Error> failure;
    bool refused = false;
    bool kept = false;
    std::int64_t counted = found;
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.in_flight == 0; });
        s.phase = State::Phase::Over;
        failure = s.failure;
        refused = s.refused;
        for (auto const& range : s.ranges)
            counted += range.done;
        // What the next run may resume: the spans written, under the validator of their bytes.
        if (failure || refused)
            kept = s.record_locked();
    }
    s.changed.notify_all();

    if (failure || refused) {
        (void)s.file.close();
        if (!kept) {
            (void)fs::remove(s.path);
            (void)fs::remove(s.validator_path);
        }
        if (failure)
            return fail(*failure);
        count.dropped(counted);
        return download_file(s.at, s.parent, s.arquivo, count);
    }
    TRY(s.file.sync());
    TRY(s.file.close());
    return s.verify(count, counted);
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
