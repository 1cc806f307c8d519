#pragma once

#include "update/update.h"

#include <cstdint>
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
// its bytes counted in `count`.
Status download_file(Atualizador const& at, Context const& ctx, Arquivo const& arquivo, ByteCount& count);

// Downloads every pending entry into its verified temporary. With `limits.parallel_transfers` above 1,
// up to that many files are fetched at once, each on its own thread and connection; the calling thread
// alone reports progress, one total that never goes back, on each file's first chunk and otherwise at
// most every 100 ms. The first failure cancels the other transfers, whose temporaries stay for the
// next run to resume, and is the result. With 1, the files go one after another through `baixa`.
Status download_pending(Atualizador const& at, Context const& ctx, Pendencias const& pendentes, std::string const& versao, Avisa const& avisa);

}
