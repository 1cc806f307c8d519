// The number of requests in flight: the controller's decisions against links of known shape, driven by
// a clock of the test's own, and the gate that holds the transfers to that number.

#include "transfer/inflight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cm::Clock;
using cm::transfer::InFlight;

// Throughput, in bytes per second, with `level` requests in flight.
using Link = std::function<double(int level)>;

// A link where each request brings `per_request` bytes per second until together they reach `limit`.
Link link(double per_request, double limit)
{
    return [=](int level) { return std::min(level * per_request, limit); };
}

// Runs the controller over `windows` windows of the link and returns the level it chose after each.
std::vector<int> drive(InFlight& controller, Link const& shape, int windows, Clock::time_point& now, std::int64_t& bytes)
{
    std::vector<int> levels;
    for (int i = 0; i < windows; ++i) {
        auto const step = controller.window();
        bytes += static_cast<std::int64_t>(shape(controller.in_flight()) * std::chrono::duration<double>(step).count());
        now += step;
        levels.push_back(controller.sample(now, bytes));
    }
    return levels;
}

TEST(InFlight, RaisesWhileThroughputGrowsAndLowersWhenItDoesNot)
{
    struct Case {
        char const* name;
        int first;
        int most;
        Link shape;
        std::vector<int> levels;
    };
    // The first window, and the one after each change, are not judged (their connections are being set
    // up).
    Case const cases[] = {
        // A distant link: every request more brings more, up to the ceiling, where it stays.
        { "grows to the ceiling", 8, 32, link(1e6, 1e9), { 8, 16, 16, 32, 32, 32, 32, 32, 32, 32, 32 } },
        // Full at 8: 16 brings nothing more, so back to 8.
        { "full at the start", 8, 32, link(1e6, 8e6), { 8, 16, 16, 8, 8, 8, 8 } },
        // Full at 10: 16 still brings more than 8, 32 no more than 16.
        { "full between two levels", 8, 32, link(1e6, 10e6), { 8, 16, 16, 32, 32, 16, 16, 16 } },
        // A growth smaller than the gain is no growth.
        { "growth within the noise", 8, 32, link(1e6, 8.3e6), { 8, 16, 16, 8, 8 } },
        // The ceiling holds whatever the link: a ceiling of 1 is one request after another.
        { "one at a time", 8, 1, link(1e6, 1e9), { 1, 1, 1, 1, 1 } },
        { "first above the ceiling", 64, 12, link(1e6, 1e9), { 12, 12, 12, 12 } },
        { "first below one", 0, 4, link(1e6, 1e9), { 1, 2, 2, 4, 4, 4 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = Clock::time_point {};
        std::int64_t bytes = 0;
        InFlight controller({ .first = c.first, .most = c.most }, now);
        EXPECT_EQ(drive(controller, c.shape, static_cast<int>(c.levels.size()), now, bytes), c.levels);
    }
}

TEST(InFlight, TriesOneStepHigherAfterHoldingAndClimbsAgainWhenThroughputFalls)
{
    auto now = Clock::time_point {};
    std::int64_t bytes = 0;
    InFlight controller({ .first = 8, .most = 32, .hold_windows = 3 }, now);
    // Full at 8: back to 8, held three windows, then 8 + 2 tried, found no better, and back.
    EXPECT_EQ(drive(controller, link(1e6, 8e6), 11, now, bytes), (std::vector<int> { 8, 16, 16, 8, 8, 8, 8, 10, 10, 8, 8 }));
    // The link became faster: the step higher brings more, and the climb goes on by doubling.
    EXPECT_EQ(drive(controller, link(1e6, 1e9), 9, now, bytes), (std::vector<int> { 8, 8, 10, 10, 20, 20, 32, 32, 32 }));

    // The run went on to small files: each request brings far less, throughput falls below the best
    // seen by more than the drop, and the controller climbs from where it stands.
    auto later = now;
    std::int64_t total = 0;
    InFlight held({ .first = 4, .most = 64, .hold_windows = 100 }, later);
    EXPECT_EQ(drive(held, link(1e6, 8e6), 9, later, total), (std::vector<int> { 4, 8, 8, 16, 16, 8, 8, 8, 8 }));
    EXPECT_EQ(drive(held, link(0.2e6, 8e6), 7, later, total), (std::vector<int> { 16, 16, 32, 32, 64, 64, 64 }));
}

TEST(InFlight, TheShortestRoundTripDecidesHowFarToRaise)
{
    struct Case {
        char const* name;
        std::vector<Clock::duration> round_trips;
        std::optional<Clock::duration> far;
        Link shape;
        std::vector<int> levels;
    };
    Case const cases[] = {
        // One request that waited on a busy machine does not make a near link far.
        { "near with one slow request", { 1ms, 300ms }, 30ms, link(1e6, 1e9), { 8, 16, 16, 32, 32, 32 } },
        // A distant link: the first raise goes to the ceiling at once.
        { "far, straight to the ceiling", { 70ms, 60ms }, 30ms, link(1e6, 1e9), { 8, 32, 32, 32, 32, 32, 32 } },
        // The ceiling brings no more than the first level: it stays, ready for what comes next.
        { "far but full at the first level", { 60ms }, 30ms, link(1e6, 8e6), { 8, 32, 32, 32, 32, 32 } },
        // Between near and far, or with no far setting: doubling as before.
        { "between near and far", { 10ms }, 30ms, link(1e6, 1e9), { 8, 16, 16, 32, 32, 32 } },
        { "far with no far setting", { 60ms }, std::nullopt, link(1e6, 1e9), { 8, 16, 16, 32, 32, 32 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = Clock::time_point {};
        std::int64_t bytes = 0;
        InFlight controller({ .first = 8, .most = 32, .hold_windows = 2, .far_round_trip = c.far }, now);
        for (auto const taken : c.round_trips)
            controller.round_trip(taken);
        EXPECT_EQ(drive(controller, c.shape, static_cast<int>(c.levels.size()), now, bytes), c.levels);
    }
}

TEST(InFlight, OnAFarLinkTheCeilingIsKeptWhenWhatIsFetchedChanges)
{
    auto now = Clock::time_point {};
    std::int64_t bytes = 0;
    InFlight controller({ .first = 8, .most = 32, .hold_windows = 100, .far_round_trip = 30ms }, now);
    controller.round_trip(60ms);
    // The large files fill the link at 8: the ceiling brings nothing more, and is kept.
    EXPECT_EQ(drive(controller, link(1e6, 8e6), 6, now, bytes), (std::vector<int> { 8, 32, 32, 32, 32, 32 }));
    // The small files: each request brings far less, and the ceiling is already there for them.
    EXPECT_EQ(drive(controller, link(0.2e6, 8e6), 4, now, bytes), (std::vector<int> { 32, 32, 32, 32 }));
}

TEST(InFlight, AWindowLastsSeveralRoundTrips)
{
    auto now = Clock::time_point {};
    InFlight controller({ .first = 4, .most = 32, .min_window = 250ms, .window_round_trips = 4 }, now);
    EXPECT_EQ(controller.window(), 250ms);
    // Near: the minimum still holds.
    controller.round_trip(20ms);
    EXPECT_EQ(controller.window(), 250ms);

    InFlight far({ .first = 4, .most = 32, .min_window = 250ms, .window_round_trips = 4 }, now);
    far.round_trip(150ms);
    EXPECT_EQ(far.window(), 600ms);
    // Nothing is judged before the window ends, however many bytes came.
    EXPECT_EQ(far.sample(now + 300ms, 1'000'000), 4);
    EXPECT_EQ(far.sample(now + 599ms, 2'000'000), 4);
    // The first window is not judged; the next one is.
    EXPECT_EQ(far.sample(now + 600ms, 2'000'000), 4);
    EXPECT_EQ(far.sample(now + 1199ms, 3'000'000), 4);
    EXPECT_EQ(far.sample(now + 1200ms, 3'000'000), 8);
    // Later samples smooth the round trip rather than replace it.
    far.round_trip(310ms);
    EXPECT_EQ(far.window(), 4 * (150ms + (310ms - 150ms) / 8));
}

}
