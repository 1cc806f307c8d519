// One file's download: resuming what an interrupted transfer left, trying again after passing
// failures, and leaving a verified temporary for the commit phase.

#include "update/update.h"

#include "core/format.h"
#include "core/log.h"
#include "core/scope_guard.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "transfer/partial.h"
#include "transfer/request.h"
#include "transfer/response.h"
#include "transfer/retry.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/compare.h"
#include "update/throttle.h"
#include "update/transfers.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

namespace cm::update {

namespace {

namespace fs = platform::fs;

// One transfer buffer per file, as large as a typical TLS record batch.
constexpr std::size_t k_transfer_buffer = 65536;

std::string duration_text(std::chrono::milliseconds d)
{
    if (d.count() % 1000 == 0)
        return format("%d s", static_cast<std::int64_t>(d.count() / 1000));
    return format("%d ms", static_cast<std::int64_t>(d.count()));
}

// The error of a failed read of a body: a stall says so in the player's words.
Error read_error(Error const& err, std::string const& caminho, Limits const& limits)
{
    if (is(err, net::err_stalled()))
        return Error::wrapping(format("%s: sem dados do servidor há %s", caminho, duration_text(limits.stall_window)), err);
    return err;
}

struct Transfer {
    Atualizador const& at;
    Context const& ctx;
    Arquivo const& arquivo;
    transfer::Partial& partial;
    ByteCount& count;
    bool settled_origin = false;
    // The source of the last request, told how it ended once its bytes are judged.
    transfer::SourceUse source {};

    void start_over()
    {
        count.dropped(partial.have);
        partial.discard();
    }

    // The temporary for a whole body, in place of whatever it held.
    Status start_fresh(net::Response const& response)
    {
        count.dropped(partial.have);
        return partial.start_fresh(response, arquivo.SHA256);
    }

    // One request for what the temporary lacks, written to it as it arrives.
    Status attempt(transfer::Attempt& attempt)
    {
        // Bytes without a validator cannot be matched to the server's file: they go.
        if (partial.have > 0 && !partial.if_range)
            start_over();

        transfer::ReleaseRequest request { arquivo.Caminho, transfer::Kind::File, true, std::nullopt, partial.if_range, true, settled_origin };
        if (partial.have > 0)
            request.range = transfer::ByteRange { partial.have, std::nullopt };
        auto sent = TRY(transfer::send(ctx, at.release(), request, attempt));
        source = std::move(sent.source);
        auto& response = sent.response;

        int const status = response.status();
        if (partial.have > 0 && (status == 206 || status == 416)) {
            if (!transfer::answers_range(response, partial.have, arquivo.Tamanho - 1, arquivo.Tamanho)) {
                response.close();
                start_over();
                return fail(transfer::err_start_over());
            }
            partial.resumed = true;
        } else if (status == 200) {
            TRY(start_fresh(response));
        } else {
            return fail(transfer::status_error(response, arquivo.Caminho, attempt));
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

Status download_file(Atualizador const& at, Context const& ctx, Arquivo const& arquivo, ByteCount& count, bool settled_origin)
{
    std::string const destino = platform::local_path(at.Pasta, arquivo.Caminho);
    TRY(fs::create_directories(platform::local_path(destino, "..")));
    return download_to(at, ctx, arquivo, destino, count, settled_origin);
}

Status download_to(Atualizador const& at, Context const& ctx, Arquivo const& arquivo, std::string const& destino, ByteCount& count, bool settled_origin)
{
    auto const& limits = at.limits;
    transfer::Partial partial(destino);
    Transfer transfer { at, ctx, arquivo, partial, count, settled_origin };
    bool verified = partial.load(ctx, arquivo.SHA256, arquivo.Tamanho);
    count.found(verified ? arquivo.Tamanho : partial.have);

    bool checked_after_resume = false;
    if (!verified) {
        auto done = transfer::retrying(ctx, limits, arquivo.Caminho, [&](transfer::Attempt& attempt) -> Status {
            if (auto attempted = transfer.attempt(attempt); !attempted)
                return fail(transfer.source.failed(ctx, attempted.error(), attempt));
            auto digest = partial.have == arquivo.Tamanho ? partial.hash.finish() : Expected<crypto::Sha256Digest>(fail("tamanho"));
            if (digest && crypto::hex_encode(*digest) == arquivo.SHA256) {
                transfer.source.report(MirrorSet::Outcome::Success);
                return {};
            }
            bool const resumed = partial.resumed;
            transfer.start_over();
            // Bytes from an earlier transfer may be what spoiled the file: one more from byte 0, which
            // blames no source yet.
            if (resumed && !checked_after_resume) {
                checked_after_resume = true;
                transfer.source.report(MirrorSet::Outcome::Abandoned);
                return fail(transfer::err_start_over());
            }
            // The bytes of one transfer from one source: that source got them wrong, and another one
            // is asked when it can be.
            return fail(transfer.source.failed(ctx, Error::wrapping(format("%s chegou corrompido, tente de novo", arquivo.Caminho), err_corrupted()),
                attempt, MirrorSet::Outcome::WrongBytes));
        });
        if (!done)
            return done;
    }

    return partial.flush();
}

// Byte ranges of one large file.

namespace {

// A range shorter than this is not worth a request of its own.
constexpr std::int64_t k_min_range = 1 << 20;

// Nor is one shorter than a file that goes whole (`split_min_bytes`): every range in flight holds a
// connection's buffers, which a pause or a killed run throws away, so with many requests in flight a
// file is cut into as many ranges as its size is worth, not as many as there are connections.
std::int64_t min_range(Limits const& limits) { return std::max(k_min_range, limits.split_min_bytes); }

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
        , local(platform::local_path(updater.Pasta, entry.Caminho))
        , path(local + transfer::k_sufixo_temporario)
        , validator_path(local + transfer::k_sufixo_validador)
    {
    }

    Atualizador const& at;
    Context parent;
    Context ctx; // ends every range of the file, and nothing else
    Arquivo arquivo;
    int max_ranges;
    std::string local;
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
    std::int64_t start = 0;           // the prefix the temporary held when the ranges began
    std::vector<transfer::Span> kept; // spans past it that an earlier run's ranges wrote
    std::int64_t unrecorded = 0;      // bytes written since the validator file last named them
    std::optional<std::string> if_range;
    std::string if_range_kind;
    std::set<std::size_t> contributors; // the mirrors (indices in at.mirrors) that wrote bytes of this run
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
        std::vector<transfer::Span> spans = kept;
        for (auto const& range : ranges) {
            if (range.done > 0)
                spans.push_back(transfer::Span { range.begin, range.begin + range.done });
        }
        return transfer::record_ranges(validator_path, arquivo.SHA256, if_range_kind, if_range, start, std::move(spans));
    }

    // A request for bytes `first` to `last` (inclusive) under the validator of the bytes already there;
    // with `settled_origin`, of the settled origin whatever mirrors the release has.
    Expected<transfer::Sent> request(std::int64_t first, std::int64_t last, transfer::Attempt& attempt, bool settled_origin = false) const
    {
        transfer::ReleaseRequest const request {
            arquivo.Caminho, transfer::Kind::File, true, transfer::ByteRange { first, last }, if_range, false, settled_origin
        };
        auto sent = TRY(transfer::send(ctx, at.release(), request, attempt));
        auto& response = sent.response;
        int const status = response.status();
        if (transfer::answers_range(response, first, last, arquivo.Tamanho))
            return sent;
        if (status == 206 || status == 200 || status == 416) {
            response.close();
            // A mirror that does not serve the range as asked is that mirror's fault while another source
            // can take the range; the settled origin's answer (or the last resort's) decides for the file.
            if (sent.source.is_mirror()) {
                auto err = sent.source.failed(ctx,
                    Error::wrapping(format("%s: intervalo %d-%d não atendido como pedido", arquivo.Caminho, first, last), transfer::err_wrong_answer()), attempt);
                if (attempt.failed_source)
                    return fail(err);
            }
            return fail(err_range_refused());
        }
        return fail(sent.source.failed(ctx, transfer::status_error(response, arquivo.Caminho, attempt), attempt));
    }

    // The body of range `index`, written at its offset as it arrives.
    Status receive(std::size_t index, net::Response& response, std::optional<std::size_t> mirror, ByteCount& count)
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
                if (mirror)
                    contributors.insert(*mirror);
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
    Status fetch(std::size_t index, ByteCount& count, std::optional<transfer::Sent> response)
    {
        auto done = transfer::retrying(ctx, at.limits, arquivo.Caminho, [&](transfer::Attempt& attempt) -> Status {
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
                response = TRY(request(first, last, attempt));
            }
            auto sent = std::move(*response);
            response.reset();
            std::optional<std::size_t> const mirror = sent.source.is_mirror() ? sent.source.index() : std::nullopt;
            if (auto received = receive(index, sent.response, mirror, count); !received)
                return fail(sent.source.failed(ctx, received.error(), attempt));
            sent.source.report(MirrorSet::Outcome::Success);
            return {};
        });
        if (done)
            return {};
        Error const err = done.error();
        if (is(err, err_range_refused())) {
            (void)stop(std::nullopt);
            return {};
        }
        if (stop(err))
            return fail(err);
        return {};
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
        // Which of the sources spoiled it cannot be told: every mirror that wrote into it counts as one
        // that sent wrong bytes, and the file comes again whole from the settled origin alone.
        std::set<std::size_t> mirrors;
        {
            std::lock_guard lock(mutex);
            mirrors = contributors;
        }
        for (std::size_t const mirror : mirrors)
            at.mirrors->blame(mirror);
        return download_file(at, parent, arquivo, count, !mirrors.empty());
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
    auto const recorded = transfer::recorded_ranges(s.local, s.arquivo.SHA256, s.arquivo.Tamanho);
    if (recorded) {
        s.start = *recorded->contiguous;
        s.kept = recorded->written;
        s.if_range = recorded->if_range;
        s.if_range_kind = recorded->kind;
    } else {
        transfer::Partial partial(s.local);
        if (partial.load(s.ctx, s.arquivo.SHA256, s.arquivo.Tamanho)) {
            end_preparing();
            count.found(s.arquivo.Tamanho);
            return partial.flush();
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
    std::vector<transfer::Span> written = s.kept;
    std::sort(written.begin(), written.end(), [](transfer::Span const& a, transfer::Span const& b) { return a.first < b.first; });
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
        std::int64_t const pieces = std::clamp<std::int64_t>((end - first) / min_range(s.at.limits), 1, s.max_ranges);
        ranges.clear();
        for (std::int64_t i = 0; i < pieces; ++i)
            ranges.push_back(State::Range { first + (end - first) * i / pieces, first + (end - first) * (i + 1) / pieces, 0, false });
    }
    while (static_cast<int>(ranges.size()) < s.max_ranges) {
        auto largest = std::max_element(ranges.begin(), ranges.end(), [](State::Range const& a, State::Range const& b) { return a.end - a.begin < b.end - b.begin; });
        if (largest == ranges.end() || largest->end - largest->begin < 2 * min_range(s.at.limits))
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

    // The first range goes to the settled origin, whose validator the ranges then carry; the other
    // ranges may go to mirrors, which get no validator of theirs (the file's digest decides).
    transfer::Attempt ignored;
    auto first = s.request(ranges[0].begin, ranges[0].end - 1, ignored, true);
    if (!first) {
        // Whatever went wrong, the ordinary transfer deals with it: a server without ranges, a changed
        // file, a passing failure and its retries.
        end_preparing();
        count.dropped(found);
        return download_file(s.at, s.parent, s.arquivo, count);
    }
    if (!s.if_range) {
        if (auto validator = transfer::validator_of(first->response)) {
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
