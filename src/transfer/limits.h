#pragma once

#include <chrono>
#include <cstdint>

namespace cm::transfer {

// The limits of a run. The defaults are the product's; tests shorten them so that they never wait
// through the real ones.
struct Limits {
    // A file's transfer that brings fewer than `stall_min_bytes` in `stall_window` has stalled.
    std::chrono::milliseconds stall_window = std::chrono::seconds(30);
    std::int64_t stall_min_bytes = 1024;
    // A transfer that fails for a passing reason is tried again this many times per file, after
    // back-offs that start at `backoff_first` and double up to `backoff_max` (plus up to a quarter more
    // at random, so that many launchers cut off together do not come back together). A server's
    // Retry-After is honoured up to `retry_after_cap`.
    int max_retries = 5;
    std::chrono::milliseconds backoff_first = std::chrono::seconds(1);
    std::chrono::milliseconds backoff_max = std::chrono::seconds(16);
    std::chrono::milliseconds retry_after_cap = std::chrono::seconds(60);
    // How long a run waits for another run on the same folder before it gives up.
    std::chrono::milliseconds lock_wait = std::chrono::seconds(10);
    // How many requests a run keeps in flight at most (files or byte ranges, each over its own
    // connection). 1 fetches the files one after another in the pending list's order.
    int parallel_transfers = 64;
    // How many it starts with: while throughput still grows the run raises the number, up to
    // `parallel_transfers`, and lowers it when it does not (transfer/inflight.h). The same number as
    // `parallel_transfers` fixes it.
    int first_transfers = 16;
    // A run whose requests take at least this long to their first byte is on a far link: its first
    // raise goes straight to `parallel_transfers` (transfer/inflight.h).
    std::chrono::milliseconds far_round_trip = std::chrono::milliseconds(30);
    // With several at once, the last file to start is fetched in up to that many byte ranges at once
    // when it is at least this long.
    std::int64_t split_min_bytes = std::int64_t { 8 } << 20;
    // A source of the release's files (the settled origin or a mirror the manifest lists) that fails a
    // request is set aside for this long, doubled with each failure in a row up to the maximum (see
    // transfer/mirrors.h).
    std::chrono::milliseconds mirror_backoff_first = std::chrono::seconds(5);
    std::chrono::milliseconds mirror_backoff_max = std::chrono::minutes(5);
    // Free space that must remain on the game folder's volume beyond what the download needs.
    std::int64_t free_space_margin = std::int64_t { 64 } << 20;
    // A comparison that has to read more than this many bytes reports how far it got ("verificando"
    // with the bytes read and the bytes to read); a shorter one ends before a bar would mean anything.
    std::int64_t check_progress_min = std::int64_t { 256 } << 20;
};

}
