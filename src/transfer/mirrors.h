#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Where each request of a release's files goes. A manifest may list mirrors (`espelhos`) beside the
// settled origin, the one the launcher took the manifest and its signature from. A mirror is trusted
// with nothing: a file is taken only when its digest matches the signed manifest, wherever its bytes
// came from, so a mirror can at worst waste a request. The set spreads the requests of files, ranges
// and chunks over the sources that are healthy, sets a failing one aside for a while, and points a
// retry at another source first.
//
// Rules, in the order they apply:
// - Sources are the settled origin (always the first) and the manifest's mirrors, in its order. A
//   mirror that is the settled origin itself counts once.
// - A request goes to the healthy source with the fewest requests in flight; among equals, the next
//   after the one chosen last, round the list, so that sources take turns.
// - A source's failure (no connection, a server error, a stall, bytes that fail the file's digest) sets
//   it aside for its back-off's `first`, doubled with each failure in a row up to its `max`; once that
//   time has passed it takes requests again, and its next success clears its count. A request that
//   ends because the run ended says nothing about its source.
// - Never are all sources aside at once: when a failure would leave none healthy, the settled origin
//   takes requests again (it is the last resort, whatever its own count says).
// - A retry of a request that failed at one source goes to another healthy source when there is one,
//   and need not wait its back-off (`another_first`).
//
// The set is safe to use from several threads at once; its clock is a setting, so tests drive it with a
// fake one.
namespace cm::transfer {

// How long a failing source stays aside: `first` after one failure, doubled with each further failure
// in a row, never more than `max`.
struct MirrorBackoff {
    std::chrono::milliseconds first = std::chrono::seconds(5);
    std::chrono::milliseconds max = std::chrono::minutes(5);
};

class MirrorSet {
public:
    using Now = std::function<Clock::time_point()>;

    using Backoff = MirrorBackoff;

    // How a request at a source ended.
    enum class Outcome {
        Success,
        Failure,    // the source failed: connection, status, stall, a body cut short
        WrongBytes, // the file did not match its digest: a failure of that source
        Abandoned,  // the run ended or another request's failure cancelled it: nobody's fault
    };

    // Only the settled origin, until `reset` brings the manifest's mirrors. An empty origin stands for
    // a set that no run has set up yet.
    explicit MirrorSet(
        std::string origin = {}, Backoff backoff = {}, Now now = [] { return Clock::now(); });

    // The settled origin and the manifest's mirrors, all as they are to be used in requests (the
    // updater passes base URLs), forgetting every earlier source and its history. A text that is
    // already in the set (the settled origin listed as a mirror) is left out.
    void reset(std::string origin, std::vector<std::string> const& mirrors, Backoff backoff);

    // The source of the next request, counted in flight until its `report`. With `failed_at`, the
    // request is a retry of one that failed at that source: another healthy source is chosen when there
    // is one.
    std::size_t choose(std::optional<std::size_t> failed_at = std::nullopt);

    // The end of a request that `choose` sent to `source`.
    void report(std::size_t source, Outcome outcome);

    // Bytes that `source` sent in a request already reported failed the file's digest once the whole
    // file was put together: a failure of that source, as WrongBytes is, with nothing in flight to end.
    void blame(std::size_t source);

    // Whether a retry of a request that failed at `source` should go to another source at once: one
    // other than it is healthy now.
    bool another_first(std::size_t source) const;

    // Whether `source` takes requests now.
    bool healthy(std::size_t source) const;

    // A source as given to the constructor or `reset`; the settled origin is source 0.
    std::string source(std::size_t index) const;
    // The index of a source given as its text, if the set holds it.
    std::optional<std::size_t> find(std::string const& source) const;
    std::size_t size() const;

private:
    struct Source {
        std::string text;
        int in_flight = 0;
        int failures = 0;                 // in a row, since its last success
        Clock::time_point aside_until {}; // takes requests from this moment on
    };

    bool healthy_locked(std::size_t index, Clock::time_point now) const;
    void fail_locked(std::size_t index);

    Now m_now;
    mutable std::mutex m_mutex;
    Backoff m_backoff;
    std::vector<Source> m_sources;
    std::size_t m_next = 0; // where the round of equals starts
};

}
