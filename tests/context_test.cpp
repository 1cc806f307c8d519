/*
 * Tests for cm::Context. A default context never ends and has no deadline. A child keeps the
 * earlier of its own and its parent's deadline. Cancelling reaches descendants but not ancestors,
 * and sleep_for wakes early when another thread cancels.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds)
{
    cm::Context ctx;
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.deadline().has_value());
}

TEST(Context, DeadlinePassesAndChildKeepsTheEarliest)
{
    cm::Context parent = cm::Context().with_timeout(30ms);
    cm::Context child = parent.with_timeout(10s);
    // The child asked for 10s but inherits the parent's earlier 30ms deadline.
    EXPECT_EQ(child.deadline(), parent.deadline());
    EXPECT_FALSE(child.done());
    // 40ms is past the inherited 30ms deadline, so the child reports deadline exceeded.
    std::this_thread::sleep_for(40ms);
    ASSERT_TRUE(child.err().has_value());
    EXPECT_TRUE(child.err()->same(cm::err_deadline_exceeded()));
}

TEST(Context, CancelEndsChildrenButNotParent)
{
    cm::Context root;
    cm::Context mid = root.with_cancel();
    cm::Context leaf = mid.with_timeout(1h);
    mid.cancel();
    EXPECT_FALSE(root.done());
    ASSERT_TRUE(leaf.done());
    EXPECT_TRUE(leaf.err()->same(cm::err_canceled()));
}

TEST(Context, SleepWakesWhenCancelledFromAnotherThread)
{
    cm::Context ctx = cm::Context().with_cancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
    });
    auto start = cm::Clock::now();
    // sleep_for returns false when woken by cancel. The 5s bound shows it did not sleep the full
    // 10s.
    EXPECT_FALSE(ctx.sleep_for(10s));
    EXPECT_LT(cm::Clock::now() - start, 5s);
    canceller.join();
}

}
