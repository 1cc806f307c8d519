#include "transfer/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using cm::transfer::Job;
using cm::transfer::RisingTotal;
using cm::transfer::Scheduler;

// What a made-up transfer does once a worker takes it.
enum class Does {
    Succeed,
    Fail,
    // Stands for a transfer in flight: it runs until the pool's context ends, then fails as a transfer
    // that was cut off does.
    RunUntilCancelled,
};

struct Step {
    Does does;
    std::string error; // the text of its failure
};

// Which jobs a worker took, in any order.
struct Started {
    std::mutex mutex;
    std::set<std::size_t> jobs;
};

Job job(std::size_t index, Step step, Started& started)
{
    return [index, step, &started](cm::Context const& ctx) -> cm::Status {
        {
            std::lock_guard lock(started.mutex);
            started.jobs.insert(index);
        }
        switch (step.does) {
        case Does::Succeed:
            return {};
        case Does::Fail:
            return cm::fail(cm::Error(step.error));
        case Does::RunUntilCancelled:
            // A pool that never cancels fails the test by its time-out rather than hanging it.
            (void)ctx.sleep_for(std::chrono::seconds(20));
            return cm::fail(cm::Error(step.error));
        }
        return {};
    };
}

// The first job to fail ends the jobs in flight, no later job starts, and that failure alone is the
// pool's result, whatever the jobs it cut off return.
TEST(TransferScheduler, TheFirstFailureCancelsTheRestAndIsTheResult)
{
    struct Case {
        char const* name;
        std::size_t workers;
        std::vector<Step> steps;
        std::optional<std::string> failure;
        std::set<std::size_t> started;
    };
    Step const ok { Does::Succeed, "" };
    Case const cases[] = {
        { "every job runs when none fails", 3, { ok, ok, ok, ok, ok }, std::nullopt, { 0, 1, 2, 3, 4 } },
        { "one worker: nothing after the failure starts", 1, { ok, { Does::Fail, "b" }, ok, ok }, "b", { 0, 1 } },
        { "the failure ends the transfers in flight, whose own errors do not count", 3,
            { { Does::RunUntilCancelled, "cut a" }, { Does::RunUntilCancelled, "cut b" }, { Does::Fail, "c" }, ok, ok }, "c", { 0, 1, 2 } },
        { "a job still queued when the pool fails never starts", 2, { { Does::RunUntilCancelled, "cut" }, { Does::Fail, "b" }, ok }, "b",
            { 0, 1 } },
        { "one job, failing", 4, { { Does::Fail, "only" } }, "only", { 0 } },
        { "no job at all", 2, {}, std::nullopt, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Started started;
        auto const began = std::chrono::steady_clock::now();
        cm::Status result;
        {
            Scheduler pool(cm::Context(), c.workers);
            for (std::size_t i = 0; i < c.steps.size(); ++i)
                pool.add(job(i, c.steps[i], started));
            result = pool.wait();
            EXPECT_TRUE(pool.finished());
            EXPECT_EQ(pool.context().done(), c.failure.has_value());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the transfers in flight were not cancelled";
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), *c.failure);
        } else {
            EXPECT_TRUE(result) << result.error().text();
        }
        EXPECT_EQ(started.jobs, c.started);
    }
}

// Jobs added while others run are taken too, and `after_job` hears of every job that ends.
TEST(TransferScheduler, JobsAddedWhileOthersRunAreTaken)
{
    std::atomic<int> ended { 0 };
    std::atomic<int> ran { 0 };
    {
        Scheduler pool(cm::Context(), 2, [&] { ++ended; });
        for (int i = 0; i < 3; ++i) {
            pool.add([&](cm::Context const&) -> cm::Status {
                ++ran;
                return {};
            });
        }
        pool.add([&](cm::Context const&) -> cm::Status {
            // A job that brings more work, as a delta's writer does when a chunk's slot frees.
            pool.add([&](cm::Context const&) -> cm::Status {
                ++ran;
                return {};
            });
            ++ran;
            return {};
        });
        // The job it adds must get in before the pool closes.
        while (ran.load() < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(pool.wait());
        EXPECT_EQ(ran.load(), 5);
    }
    EXPECT_EQ(ended.load(), 5);
}

// The limit holds how many jobs run at once, whatever the number of workers: a lower one lets the
// running jobs end and starts no new one until fewer run, and a higher one starts the waiting jobs.
TEST(TransferScheduler, NoMoreJobsRunThanTheLimit)
{
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int released = 0; // jobs allowed to end so far
    int ended = 0;
    Scheduler pool(cm::Context(), 8);
    pool.limit(3);
    for (int i = 0; i < 12; ++i) {
        pool.add([&](cm::Context const&) -> cm::Status {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return released > ended; });
            ++ended;
            --running;
            changed.notify_all();
            return {};
        });
    }
    auto wait_running = [&](int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == n; });
    };
    auto release = [&](int n) {
        std::lock_guard lock(mutex);
        released += n;
        changed.notify_all();
    };
    ASSERT_TRUE(wait_running(3));
    // Lowered to 1: two jobs end and none starts in their place.
    pool.limit(1);
    release(2);
    ASSERT_TRUE(wait_running(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(running, 1);
        EXPECT_EQ(most, 3);
    }
    // Raised to 5: the waiting jobs start.
    pool.limit(5);
    ASSERT_TRUE(wait_running(5));
    release(12);
    EXPECT_TRUE(pool.wait());
    std::lock_guard lock(mutex);
    EXPECT_EQ(ended, 12);
    EXPECT_EQ(most, 5);
}

// The total shown to the player never goes back: bytes thrown away to start a file over move it again
// only once their replacements pass what was shown.
TEST(TransferScheduler, TheTotalShownNeverGoesBack)
{
    struct Case {
        char const* name;
        std::vector<std::int64_t> counted;
        std::vector<std::int64_t> shown;
    };
    Case const cases[] = {
        { "bytes that only grow are all shown", { 10, 20, 30 }, { 10, 20, 30 } },
        { "a file that starts over holds the figure until its bytes pass it", { 10, 50, 20, 40, 50, 60 }, { 10, 50, 60 } },
        { "the same figure twice is shown once", { 5, 5, 6 }, { 5, 6 } },
        { "nothing yet is nothing to show", { 0, 0 }, {} },
        { "a figure that falls to zero and never comes back shows nothing more", { 100, 0, 0 }, { 100 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RisingTotal total;
        std::vector<std::int64_t> shown;
        for (auto counted : c.counted) {
            if (total.rise(counted))
                shown.push_back(total.shown());
        }
        EXPECT_EQ(shown, c.shown);
    }
}

}
