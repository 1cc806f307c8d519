// The download phase of a run: the pending files one after another, or several at once on threads of
// their own while the run's thread reports the progress of them all.

#include "update/transfers.h"

#include "core/format.h"
#include "core/log.h"
#include "core/scope_guard.h"
#include "update/inflight.h"
#include "update/throttle.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cm::update {

namespace {

// What the transfers of a parallel run share with the thread that reports. Every member is guarded
// by `mutex`.
struct Shared {
    explicit Shared(InFlight::Settings in_flight_settings)
        : gate(in_flight_settings.first)
        , in_flight(in_flight_settings, Clock::now())
    {
    }

    std::mutex mutex;
    std::condition_variable wake;
    // The bytes the temporaries hold now; it goes back when a file starts over.
    std::int64_t counted = 0;
    // Bytes came in since the last report, and whether among them was some file's first chunk.
    bool changed = false;
    bool first_chunk = false;
    // The next pending entry to take, the transfers still running, and the run's first failure.
    std::size_t next = 0;
    int running = 0;
    std::optional<Error> failure;
    // The last file, when it goes in byte ranges that transfers without a file of their own help with.
    std::shared_ptr<RangedDownload> ranged;
    // The permits a transfer takes before each job, as many as the controller keeps in flight. The
    // gate has a lock of its own; the controller is read and fed under `mutex`.
    Gate gate;
    InFlight in_flight;
};

// One file's count in a parallel run: it only adds to the shared figure; the run's thread reports.
class SharedCount final : public ByteCount {
public:
    explicit SharedCount(Shared& shared)
        : m_shared(shared)
        , m_start(Clock::now())
    {
    }

    void found(std::int64_t bytes) override
    {
        std::lock_guard lock(m_shared.mutex);
        m_shared.counted += bytes;
    }

    void dropped(std::int64_t bytes) override
    {
        std::lock_guard lock(m_shared.mutex);
        m_shared.counted -= bytes;
    }

    void wrote(std::int64_t bytes) override
    {
        bool wake = false;
        {
            std::lock_guard lock(m_shared.mutex);
            m_shared.counted += bytes;
            // The reporter sleeps until something is to be reported: the first news since its last
            // report wakes it, later chunks wait for the throttle.
            wake = !m_shared.changed || !m_started;
            m_shared.changed = true;
            if (!m_started) {
                m_shared.first_chunk = true;
                m_shared.in_flight.round_trip(Clock::now() - m_start);
            }
            m_started = true;
        }
        if (wake)
            m_shared.wake.notify_one();
    }

private:
    Shared& m_shared;
    Clock::time_point m_start;
    bool m_started = false;
};

// Takes pending entries in list order until none is left or a transfer has failed. The first failure
// is kept and ends the other transfers through `ctx`.
void run_transfers(Atualizador const& at, Context const& ctx, std::vector<Arquivo> const& arquivos, Shared& shared)
{
    auto finish = ScopeGuard([&] {
        {
            std::lock_guard lock(shared.mutex);
            --shared.running;
        }
        shared.wake.notify_one();
    });
    for (;;) {
        if (!shared.gate.take())
            return;
        auto give = ScopeGuard([&] { shared.gate.give(); });
        Arquivo const* arquivo = nullptr;
        std::shared_ptr<RangedDownload> lead;
        std::shared_ptr<RangedDownload> help;
        {
            std::lock_guard lock(shared.mutex);
            if (shared.failure)
                return;
            if (shared.next < arquivos.size()) {
                arquivo = &arquivos[shared.next++];
                if (shared.next == arquivos.size() && arquivo->Tamanho >= at.limits.split_min_bytes) {
                    shared.ranged = std::make_shared<RangedDownload>(at, ctx, *arquivo, at.limits.parallel_transfers);
                    lead = shared.ranged;
                }
            } else if (shared.ranged && shared.ranged->open()) {
                help = shared.ranged;
            } else {
                return;
            }
        }
        SharedCount count(shared);
        auto done = lead ? lead->lead(count) : help ? help->help(count)
                                                    : download_file(at, ctx, *arquivo, count);
        if (!done) {
            {
                std::lock_guard lock(shared.mutex);
                if (!shared.failure)
                    shared.failure = done.error();
            }
            ctx.cancel();
            shared.gate.close();
            return;
        }
        if (help)
            return;
    }
}

// The order of the transfers at once: largest first, so that the large files' bytes fill the link while
// the small files' round trips go on beside them, except the very largest, which goes last and so is
// split in byte ranges over the transfers that are free by then. Files of one size keep their order.
Pendencias largest_first(Pendencias pendentes)
{
    auto& arquivos = pendentes.Arquivos;
    std::stable_sort(arquivos.begin(), arquivos.end(), [](Arquivo const& a, Arquivo const& b) { return a.Tamanho > b.Tamanho; });
    if (arquivos.size() > 1)
        std::rotate(arquivos.begin(), arquivos.begin() + 1, arquivos.end());
    return pendentes;
}

Status download_in_parallel(Atualizador const& at, Context const& ctx, Pendencias const& pendentes, std::size_t workers, std::string const& text,
    Avisa const& avisa)
{
    // Ending this context ends every transfer of the run, and nothing else.
    Context const run = ctx.with_cancel();
    InFlight::Settings in_flight;
    in_flight.most = static_cast<int>(workers);
    in_flight.first = std::min(at.limits.first_transfers, in_flight.most);
    Shared shared(in_flight);
    std::vector<std::thread> threads;
    auto join = ScopeGuard([&] {
        run.cancel();
        shared.gate.close();
        for (auto& thread : threads)
            thread.join();
    });
    for (std::size_t i = 0; i < workers; ++i) {
        {
            std::lock_guard lock(shared.mutex);
            ++shared.running;
        }
        try {
            threads.emplace_back([&] { run_transfers(at, run, pendentes.Arquivos, shared); });
        } catch (std::exception const& err) {
            std::lock_guard lock(shared.mutex);
            --shared.running;
            if (threads.empty())
                return fail(errorf("cannot start a transfer: %s", err.what()));
            // The threads already running share the files among themselves.
            break;
        }
    }

    // The only place that reports while the files come in. The figure shown never goes back: bytes that
    // a transfer threw away to start over move it again only once their replacements pass it.
    ReportThrottle throttle;
    std::int64_t shown = 0;
    std::unique_lock lock(shared.mutex);
    for (;;) {
        auto const now = Clock::now();
        if (int const level = shared.in_flight.sample(now, shared.counted); level != shared.gate.permits()) {
            logf("transfers: %d in flight", level);
            shared.gate.set(level);
        }
        if (shared.changed && (shared.first_chunk || throttle.due(now))) {
            throttle.reported(now);
            shared.changed = false;
            shared.first_chunk = false;
            if (shared.counted > shown) {
                shown = shared.counted;
                lock.unlock();
                if (avisa)
                    avisa(k_fase_baixando, text, shown, pendentes.Total);
                lock.lock();
            }
            continue;
        }
        if (shared.running == 0)
            break;
        if (shared.changed)
            shared.wake.wait_until(lock, throttle.next_due());
        else
            shared.wake.wait(lock);
    }
    if (shared.failure)
        return fail(*shared.failure);
    return {};
}

}

Status download_pending(Atualizador const& at, Context const& ctx, Pendencias const& pendentes, std::string const& versao, Avisa const& avisa)
{
    std::size_t const parallel = static_cast<std::size_t>(std::max(at.limits.parallel_transfers, 1));
    Pendencias const ordered = parallel > 1 ? largest_first(pendentes) : Pendencias {};
    // A last file long enough for byte ranges keeps every transfer busy to the end.
    bool const split_last = !ordered.Arquivos.empty() && ordered.Arquivos.back().Tamanho >= at.limits.split_min_bytes;
    std::size_t const workers = split_last ? parallel : std::min(parallel, pendentes.Arquivos.size());
    if (workers <= 1) {
        // As in the parallel loop, the figure shown never goes back: a file that starts over moves it
        // again only once its new bytes pass what was shown.
        std::int64_t feito = 0;
        std::int64_t shown = 0;
        Avisa rising;
        if (avisa) {
            rising = [&](std::string const& fase, std::string const& texto, std::int64_t done, std::int64_t of) {
                if (done <= shown)
                    return;
                shown = done;
                avisa(fase, texto, done, of);
            };
        }
        for (auto const& a : pendentes.Arquivos)
            TRY(at.baixa(ctx, a, feito, pendentes.Total, versao, rising));
        return {};
    }
    return download_in_parallel(at, ctx, ordered, workers, fill(at.Textos->downloading, "version", versao), avisa);
}

}
