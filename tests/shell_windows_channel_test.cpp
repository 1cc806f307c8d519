#include "shell/windows/event_queue.h"
#include "shell/windows/page_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace cm::shell::win;

TEST(ShellWindowsChannel, RequestPathOnlyForTheShellsOrigin)
{
    struct Row {
        char const* url;
        std::optional<std::string> path;
    };
    Row const rows[] = {
        { "https://cindermark.invalid/", "/" },
        { "https://cindermark.invalid", "/" },
        { "https://cindermark.invalid/app.js", "/app.js" },
        { "https://cindermark.invalid/_bridge/ipc.js?v=1#x", "/_bridge/ipc.js" },
        { "https://cindermark.invalid/pasta/com%20espa%C3%A7o.txt", "/pasta/com%20espa%C3%A7o.txt" },
        { "HTTPS://Cindermark.INVALID/logo.png", "/logo.png" },
        { "https://cindermark.invalid:443/style.css", "/style.css" },
        { "https://cindermark.invalid?x", "/" },
        { "https://cindermark.invalid:8443/style.css", std::nullopt },
        { "http://cindermark.invalid/style.css", std::nullopt },
        { "https://cindermark.invalid.example.com/x", std::nullopt },
        { "https://user@cindermark.invalid/x", std::nullopt },
        { "https://example.com/https://cindermark.invalid/x", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(request_path(row.url), row.path);
    }
}

TEST(ShellWindowsChannel, PageMessagesAreArraysOfStrings)
{
    auto pronto = decode_page_message(R"(["pronto"])");
    ASSERT_TRUE(pronto);
    EXPECT_EQ(pronto->name, "pronto");
    EXPECT_TRUE(pronto->values.empty());

    auto with_values = decode_page_message(R"(["x","{\"a\":1}","null","\"t\u00e9xto\""])");
    ASSERT_TRUE(with_values);
    EXPECT_EQ(with_values->name, "x");
    EXPECT_EQ(with_values->values, (std::vector<std::string> { "{\"a\":1}", "null", "\"t\xc3\xa9xto\"" }));

    for (char const* bad : { "", "[]", "\"pronto\"", "{\"name\":\"pronto\"}", "[\"pronto\", 1]", "[null]", "[\"a\"",
             "[\"a\"] trailing" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_page_message(bad).has_value());
    }
}

TEST(ShellWindowsChannel, QueueWakesOncePerBatchAndKeepsOrder)
{
    EventQueue queue;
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

    queue.close();
    EXPECT_TRUE(queue.take().empty());
    EXPECT_EQ(queue.push({ "e", {} }), EventQueue::Wake::No);
    EXPECT_TRUE(queue.take().empty());
}

TEST(ShellWindowsChannel, EachThreadsEventsArriveInTheirOrder)
{
    EventQueue queue;
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    std::atomic<int> wakes { 0 };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                if (queue.push({ std::to_string(t), { std::to_string(i) } }) == EventQueue::Wake::Yes)
                    ++wakes;
            }
        });
    }
    std::vector<int> next(threads, 0);
    int received = 0;
    int batches = 0;
    while (received < threads * per_thread) {
        auto batch = queue.take();
        if (batch.empty()) {
            std::this_thread::yield();
            continue;
        }
        ++batches;
        for (auto const& event : batch) {
            int const t = std::stoi(event.name);
            ASSERT_EQ(std::stoi(event.values.at(0)), next[t]) << "thread " << t;
            ++next[t];
            ++received;
        }
    }
    for (auto& writer : writers)
        writer.join();
    // One wake-up per non-empty batch: never a batch without a pending wake-up, never a lost one.
    EXPECT_EQ(wakes.load(), batches);
}

}
