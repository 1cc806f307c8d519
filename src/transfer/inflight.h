#pragma once

#include "core/context.h"

#include <cstdint>
#include <optional>

namespace cm::transfer {

// How many requests a run keeps in flight. On a distant link every request that waits costs a round
// trip and one connection's window, so a few requests leave the link idle; on a near one many only
// share the same bytes. The controller finds the number from what the run measures: the bytes that
// came in (throughput over a window of several round trips) and each request's time to its first byte
// (the round trip it costs). It starts at `first`, doubles the number while throughput grows by more
// than `gain` from one level to the next, and goes back to the best level seen as soon as it does not.
// It then holds that level for `hold_windows` windows and tries one step higher again, so that a link
// that became faster is found; throughput that falls well below the best seen (`drop`) starts a new
// climb from where it stands, since what the run fetches changed (from large files to small ones) or
// the link did. The first window, and the window after a change, are not judged: new connections are
// still being set up.
// On a far link (the shortest round trip measured at least `far_round_trip`, when set) a climb goes
// straight to `most`, the level such a link needs for small files, instead of doubling a window pair at
// a time (windows there last seconds, since a request's time to its first byte also holds the queue
// behind the large files' bytes), and stays there: fewer requests cost such a link little only until
// what the run fetches changes (the large files end and the small ones are left), and the fall that
// follows is seen a whole window later, seconds of a half-empty link. The shortest round trip is the one that decides: a request's
// time to its first byte also holds the machine's own delays (a busy processor, the file's creation),
// tens of milliseconds on a busy loopback run, and the shortest one has least of them.
// Pure: the caller passes the time, so tests drive it with a clock of their own.
class InFlight {
public:
    struct Settings {
        int first = 16;
        int most = 64;
        Clock::duration min_window = std::chrono::milliseconds(250);
        // A window lasts this many round trips, and at least `min_window`.
        int window_round_trips = 3;
        double gain = 0.05;
        double drop = 0.3;
        int hold_windows = 8;
        std::optional<Clock::duration> far_round_trip = std::nullopt;
    };

    InFlight(Settings settings, Clock::time_point start);

    // The running total of bytes received at `now`. Returns the number of requests to keep in flight,
    // changed only when a window ends.
    int sample(Clock::time_point now, std::int64_t bytes);
    // The time from a request's start to its first byte.
    void round_trip(Clock::duration taken);

    int in_flight() const { return m_level; }
    // The smoothed round trip, once a request has measured one.
    std::optional<Clock::duration> round_trip() const { return m_round_trip; }
    // The shortest one measured: the link's own, with the least of the machine's delays on top.
    std::optional<Clock::duration> least_round_trip() const { return m_least_round_trip; }
    // The length of the current window: several round trips, at least the settings' minimum.
    Clock::duration window() const;

private:
    enum class Phase { Climb,
        Hold };

    void change(int level);
    // The level a raise from the current one to `level` goes to: the ceiling on a far link.
    int raised(int level) const;
    bool far() const { return m_settings.far_round_trip && m_least_round_trip && *m_least_round_trip >= *m_settings.far_round_trip; }

    Settings m_settings;
    int m_level;
    Phase m_phase = Phase::Climb;
    // The best throughput seen at `m_best_level`, in bytes per second; none before the first window.
    std::optional<double> m_best;
    int m_best_level;
    int m_held = 0;
    // The first window is not judged either: its requests are still connecting.
    bool m_settling = true;
    std::optional<Clock::duration> m_round_trip;
    std::optional<Clock::duration> m_least_round_trip;
    Clock::time_point m_window_start;
    std::int64_t m_window_bytes = 0;
};

}
