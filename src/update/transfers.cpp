// The download phase of a run: the pending files one after another, or several at once on threads of
// their own while the run's thread reports the progress of them all.

#include "update/transfers.h"

#include "core/format.h"
#include "core/log.h"
#include "transfer/inflight.h"
#include "transfer/scheduler.h"
#include "update/throttle.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

namespace cm::update {

namespace {

// What the transfers of a parallel run share with the thread that reports. Every member is guarded
// by `mutex`.
struct Shared {
    explicit Shared(transfer::InFlight::Settings in_flight_settings)
        : in_flight(in_flight_settings, Clock::now())
    {
    }

    std::mutex mutex;
    std::condition_variable wake;
    // The bytes the temporaries hold now; it goes back when a file starts over.
    std::int64_t counted = 0;
    // Bytes came in since the last report, and whether among them was some file's first chunk.
    bool changed = false;
    bool first_chunk = false;
    // How many jobs the pool runs at once, judged from the bytes that came in and each job's time to
    // its first byte.
    transfer::InFlight in_flight;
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

// The order of the transfers at once: largest first, so that the large files' bytes fill the link while
// the small files' round trips go on beside them, except the very largest, which goes last and so is
// split in byte ranges over the transfers that are free by then. Files of one size keep their order.
Pendencias largest_first(Pendencias pendentes)
{
    auto& arquivos = pendentes.Arquivos;
    // Sorted by position among equals rather than with std::stable_sort, whose temporary buffer some
    // standard libraries mark deprecated.
    std::vector<std::size_t> order(arquivos.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return arquivos[a].Tamanho != arquivos[b].Tamanho ? arquivos[a].Tamanho > arquivos[b].Tamanho : a < b;
    });
    std::vector<Arquivo> sorted;
    sorted.reserve(arquivos.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(arquivos[i]));
    if (sorted.size() > 1)
        std::rotate(sorted.begin(), sorted.begin() + 1, sorted.end());
    arquivos = std::move(sorted);
    return pendentes;
}

Status download_in_parallel(Atualizador const& at, Context const& ctx, Pendencias const& pendentes, std::size_t workers, std::string const& text,
    Avisa const& avisa)
{
    transfer::InFlight::Settings in_flight;
    in_flight.most = static_cast<int>(workers);
    in_flight.first = std::min(at.limits.first_transfers, in_flight.most);
    in_flight.far_round_trip = at.limits.far_round_trip;
    Shared shared(in_flight);
    // The reporter looks again whenever a transfer ends.
    transfer::Scheduler pool(ctx, workers, [&] {
        {
            std::lock_guard lock(shared.mutex);
        }
        shared.wake.notify_one();
    });
    // Every file is a job in list order. The last one, when long enough, goes in byte ranges: its lead
    // lays them out, and the workers that the other files leave free help with them.
    auto const& arquivos = pendentes.Arquivos;
    for (std::size_t i = 0; i < arquivos.size(); ++i) {
        Arquivo const& arquivo = arquivos[i];
        if (i + 1 == arquivos.size() && arquivo.Tamanho >= at.limits.split_min_bytes) {
            auto ranged = std::make_shared<RangedDownload>(at, pool.context(), arquivo, at.limits.parallel_transfers);
            pool.add([ranged, &shared](Context const&) {
                SharedCount count(shared);
                return ranged->lead(count);
            });
            for (std::size_t helper = 1; helper < workers; ++helper) {
                pool.add([ranged, &shared](Context const&) {
                    SharedCount count(shared);
                    return ranged->help(count);
                });
            }
        } else {
            pool.add([&at, &arquivo, &shared](Context const& run) {
                SharedCount count(shared);
                return download_file(at, run, arquivo, count);
            });
        }
    }
    pool.limit(static_cast<std::size_t>(in_flight.first));
    pool.close();

    // The only place that reports while the files come in.
    ReportThrottle throttle;
    transfer::RisingTotal total;
    std::unique_lock lock(shared.mutex);
    for (;;) {
        auto const now = Clock::now();
        if (int const level = shared.in_flight.sample(now, shared.counted); static_cast<std::size_t>(level) != pool.limit()) {
            auto const round_trip = shared.in_flight.least_round_trip().value_or(Clock::duration {});
            notef("transfers: %d in flight (round trip %d us)", level, std::chrono::duration_cast<std::chrono::microseconds>(round_trip).count());
            pool.limit(static_cast<std::size_t>(level));
        }
        if (shared.changed && (shared.first_chunk || throttle.due(now))) {
            throttle.reported(now);
            shared.changed = false;
            shared.first_chunk = false;
            if (total.rise(shared.counted)) {
                lock.unlock();
                if (avisa)
                    avisa(k_fase_baixando, text, total.shown(), pendentes.Total);
                lock.lock();
            }
            continue;
        }
        if (pool.finished())
            break;
        if (shared.changed)
            shared.wake.wait_until(lock, throttle.next_due());
        else
            shared.wake.wait(lock);
    }
    if (auto const round_trip = shared.in_flight.least_round_trip())
        notef("transfers: %d in flight at the end (round trip %d us)", shared.in_flight.in_flight(), std::chrono::duration_cast<std::chrono::microseconds>(*round_trip).count());
    lock.unlock();
    return pool.wait();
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
        transfer::RisingTotal total;
        Avisa rising;
        if (avisa) {
            rising = [&](std::string const& fase, std::string const& texto, std::int64_t done, std::int64_t of) {
                if (total.rise(done))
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
