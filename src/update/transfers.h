#pragma once

#include "update/update.h"

#include <cstdint>
#include <memory>
#include <string>

namespace cm::update {

// Where one file's transfer counts its bytes. A serial run adds them to its counter and reports from
// the transfer loop; a parallel run gathers them from every transfer and reports from one thread.
class ByteCount {
public:
    virtual ~ByteCount() = default;
    // Bytes that a temporary left by an earlier run already holds; they count without a report.
    virtual void found(std::int64_t bytes) = 0;
    // A chunk just written to the temporary.
    virtual void wrote(std::int64_t bytes) = 0;
    // Bytes counted before that the transfer threw away to start the file over.
    virtual void dropped(std::int64_t bytes) = 0;
};

// One pending entry downloaded into its verified temporary, as `Atualizador::baixa` describes, with
// its bytes counted in `count`. With `settled_origin`, every request goes to the settled origin
// whatever mirrors the release has (a file put together from several sources failed its digest).
Status download_file(Atualizador const& at, Context const& ctx, Arquivo const& arquivo, ByteCount& count, bool settled_origin = false);

// The same for a file of the release that goes to `destino` (a local path whose folder exists) rather
// than to its place in the game folder: its temporary is "<destino>.baixando".
Status download_to(Atualizador const& at, Context const& ctx, Arquivo const& arquivo, std::string const& destino, ByteCount& count,
    bool settled_origin = false);

// A count for a transfer whose progress nobody is shown.
class Uncounted final : public ByteCount {
public:
    void found(std::int64_t) override { }
    void wrote(std::int64_t) override { }
    void dropped(std::int64_t) override { }
};

// One large file fetched in several byte ranges at once into its one temporary: the thread that took
// the file calls `lead`, threads that have nothing else left to do call `help`. The lead picks up what
// an earlier run left, asks for the first range and, once the server has answered it with the part
// asked for, lays out the other ranges; anyone free takes them. Every range is written at its offset
// through one open file and retried on its own after passing failures, as a whole file is. Until the
// file is whole, its validator file names the contiguous prefix and the spans past it that are known to
// be written (rewritten through a rename after every MiB and when the ranges stop), so a run that ends
// in any way leaves a temporary whose next run asks only for the holes. The whole temporary is hashed
// once the ranges are in. A
// server that does not answer a range as asked (no ranges, or the file changed) and a temporary that
// fails its digest send the file through `download_file` from where it stands. Ranges may come from
// different sources (see transfer/mirrors.h): a mirror that does not answer a range as asked counts
// against it and the range is asked elsewhere, and a temporary with a mirror's bytes that fails its
// digest counts against every mirror that wrote into it and comes again from the settled origin.
class RangedDownload {
public:
    RangedDownload(Atualizador const& at, Context const& ctx, Arquivo const& arquivo, int ranges);
    ~RangedDownload();
    RangedDownload(RangedDownload const&) = delete;
    RangedDownload& operator=(RangedDownload const&) = delete;

    // Brings the file into its verified temporary; returns once no range of it is in flight.
    Status lead(ByteCount& count);
    // Waits until the ranges are laid out, then fetches ranges nobody has taken until none is left.
    // Only the first failure among the ranges is returned; the others end quietly.
    Status help(ByteCount& count);
    // Whether `help` may still find a range to take.
    bool open() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Downloads every pending entry into its verified temporary. With `limits.parallel_transfers` above 1,
// up to that many files are fetched at once, largest first, each on its own thread and connection, as
// many at a time as the run's InFlight controller finds that the link needs (from
// `limits.first_transfers` on; see transfer/inflight.h); the calling thread
// alone reports progress, one total that never goes back, on each file's first chunk and otherwise at
// most every 100 ms. The first failure cancels the other transfers, whose temporaries stay for the
// next run to resume, and is the result. The largest file starts last; when it is at least
// `limits.split_min_bytes` long, it goes in byte ranges (RangedDownload) over the connections that the
// other files leave free. With 1, the files go one after another through `baixa`.
Status download_pending(Atualizador const& at, Context const& ctx, Pendencias const& pendentes, std::string const& versao, Avisa const& avisa);

}
