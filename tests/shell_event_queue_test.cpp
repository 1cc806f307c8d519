/*
 * Tests EventQueue, where many threads push events and one consumer takes them in batches. push
 * returns Wake::Yes only when it starts a new batch, meaning the consumer must be woken. take
 * removes the whole pending batch. After close, take returns nothing and pushes are dropped.
 */
#include "shell/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cm::shell;

TEST(ShellEventQueue, QueueWakesOncePerBatchAndKeepsOrder)
{
    EventQueue queue;
    // The queue is empty, so this push starts a batch and asks for a wake. The next pushes join
    // that batch.
    EXPECT_EQ(queue.push({ "a", {} }), EventQueue::Wake::Yes);
    EXPECT_EQ(queue.push({ "b", { "1" } }), EventQueue::Wake::No);
    EXPECT_EQ(queue.push({ "c", {} }), EventQueue::Wake::No);
    auto batch = queue.take();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].name, "a");
    EXPECT_EQ(batch[1].name, "b");
    EXPECT_EQ(batch[1].values, std::vector<std::string> { "1" });
    EXPECT_EQ(batch[2].name, "c");
    EXPECT_TRUE(queue.take().empty());
    // The drained queue needs a new wake-up for the next event.
    EXPECT_EQ(queue.push({ "d", {} }), EventQueue::Wake::Yes);

    // Closing drops the pending "d". Later pushes neither wake nor queue anything.
    queue.close();
    EXPECT_TRUE(queue.take().empty());
    EXPECT_EQ(queue.push({ "e", {} }), EventQueue::Wake::No);
    EXPECT_TRUE(queue.take().empty());
}

TEST(ShellEventQueue, EachThreadsEventsArriveInTheirOrder)
{
    EventQueue queue;
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    std::atomic<int> wakes { 0 };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Each event is named by its writer's index and carries that writer's sequence
                // number, so order can be checked per thread.
                if (queue.push({ std::to_string(t), { std::to_string(i) } }) == EventQueue::Wake::Yes)
                    ++wakes;
            }
        });
    }
    std::vector<int> next(threads, 0);
    int received = 0;
    int batches = 0;
    // The consumer polls, yielding on an empty take, until all 8000 events have arrived.
    while (received < threads * per_thread) {
        auto batch = queue.take();
        if (batch.empty()) {
            std::this_thread::yield();
            continue;
        }
        ++batches;
        for (auto const& event : batch) {
            int const t = std::stoi(event.name);
            // Events from one writer must arrive in the order they were pushed. Events from
            // different writers may interleave.
            ASSERT_EQ(std::stoi(event.values.at(0)), next[t]) << "thread " << t;
            ++next[t];
            ++received;
        }
    }
    // The writers are joined only after every event has been received, so each wake counted by a
    // writer belongs to a batch that was already taken.
    for (auto& writer : writers)
        writer.join();
    // One wake-up per non-empty batch: never a batch without a pending wake-up, never a lost one.
    EXPECT_EQ(wakes.load(), batches);
}

}
