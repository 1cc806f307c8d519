#include "net/flow.h"

#include "net/client.h"

#include "support/https_server.h"

#include "core/context.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cm::Clock;
using cm::net::Flow;
using cm::net::TokenBucket;
using cm::test::HttpsServer;
using cm::test::Reply;

std::string body_of(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
    return s;
}

TEST(TokenBucket, ArithmeticOnAMadeUpClock)
{
    // Each step happens `at` after the start: an optional new rate, an optional take, then what the
    // bucket holds and how long a reader would wait.
    struct Step {
        Clock::duration at;
        std::optional<std::int64_t> rate;
        std::int64_t take = 0;
        double tokens = 0;
        Clock::duration wait = Clock::duration::zero();
    };
    struct Case {
        char const* label;
        std::vector<Step> steps;
    };
    Case const cases[] = {
        { "without a cap nothing waits, whatever is taken",
            { { 0ms, 0, 1'000'000'000, 0, 0ns }, { 1ms, {}, 1'000'000'000, 0, 0ns } } },
        { "a new cap starts full, at a twentieth of a second's bytes",
            { { 0ms, 1'000'000, 0, 50'000, 0ns } } },
        { "a take into debt waits until the debt is paid and one byte is back",
            { { 0ms, 1'000'000, 150'000, -100'000, 100'001us }, { 100ms, {}, 0, 0, 1us }, { 101ms, {}, 0, 1'000, 0ns } } },
        { "idle time fills the bucket only to its depth",
            { { 0ms, 1'000'000, 50'000, 0, 1us }, { 10s, {}, 0, 50'000, 0ns } } },
        { "a lower rate keeps the tokens earned, up to its own depth",
            { { 0ms, 1'000'000, 50'000, 0, 1us }, { 20ms, 100'000, 0, 5'000, 0ns }, { 30ms, {}, 6'000, -1'000, 10'010us } } },
        { "a debt is paid at the rate in force while it is paid",
            { { 0ms, 1'000'000, 1'050'000, -1'000'000, 1'000'001us }, { 500ms, 2'000'000, 0, -500'000, 250'000'500ns } } },
        { "lifting the cap forgets the debt; a cap set again starts full",
            { { 0ms, 1'000, 100'000, -99'950, 99'951ms }, { 1s, 0, 0, 0, 0ns }, { 2s, 1'000, 0, 50, 0ns } } },
        { "a rate of a few bytes per second holds one byte",
            { { 0ms, 10, 0, 1, 0ns }, { 0ms, {}, 1, 0, 100ms } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Clock::time_point const start {};
        TokenBucket bucket;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            auto const& step = c.steps[i];
            Clock::time_point const now = start + step.at;
            if (step.rate)
                bucket.set_rate(*step.rate, now);
            if (step.take)
                bucket.take(step.take, now);
            if (bucket.rate() != 0) {
                EXPECT_NEAR(bucket.tokens(now), step.tokens, 0.5);
            }
            // The wait is rounded up to the clock's tick from a floating-point count of seconds.
            EXPECT_NEAR(static_cast<double>((bucket.wait(now) - step.wait) / 1ns), 0.0, 1000.0);
        }
    }
}

// A reader that takes a network read's worth whenever the bucket lets it, on a made-up clock, and
// stops for two seconds once: the bytes of any window after the start stay within the bound at every
// rate the option accepts in practice, down to where one read is a large part of a window's budget.
// The windows that start as the reader comes back see what the bucket saved up meanwhile; the ones
// that hold the idle spell only have to stay under the cap.
TEST(TokenBucket, AGreedyReaderHoldsTheRateOverEveryWindow)
{
    struct Case {
        char const* label;
        std::int64_t rate;
        std::int64_t read; // bytes of each read
        Clock::duration window;
    };
    Case const cases[] = {
        { "64 KB/s in 16 KB reads, 10 s windows", 64'000, 16'384, 10s },
        { "2 MB/s in 16 KB reads, 10 s windows", 2'000'000, 16'384, 10s },
        { "2 MB/s in 256 KB bursts, 10 s windows", 2'000'000, 262'144, 10s },
        { "1 GB/s in 256 KB reads, 10 s windows", 1'000'000'000, 262'144, 10s },
        { "3 MB/s in 16 KB reads, 2 s windows", 3'000'000, 16'384, 2s },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Clock::time_point const start {};
        TokenBucket bucket;
        bucket.set_rate(c.rate, start);
        // (when, bytes taken by then), one entry per read.
        std::vector<std::pair<Clock::time_point, std::int64_t>> taken;
        std::int64_t total = 0;
        Clock::time_point now = start;
        Clock::time_point const idle_from = start + 2s + c.window;
        Clock::time_point const idle_to = idle_from + 2s;
        Clock::time_point const end = idle_to + 2 * c.window;
        while (now < end) {
            if (now >= idle_from && now < idle_to)
                now = idle_to;
            now += bucket.wait(now);
            bucket.take(c.read, now);
            total += c.read;
            taken.emplace_back(now, total);
        }
        auto taken_by = [&](Clock::time_point t) {
            auto it = std::upper_bound(taken.begin(), taken.end(), t, [](Clock::time_point v, auto const& e) { return v < e.first; });
            return it == taken.begin() ? std::int64_t { 0 } : std::prev(it)->second;
        };
        double const expected = static_cast<double>(c.rate) * std::chrono::duration<double>(c.window).count();
        for (Clock::time_point from = start + 2s; from + c.window <= end; from += 100ms) {
            double const got = static_cast<double>(taken_by(from + c.window) - taken_by(from));
            ASSERT_LE(got, expected * 1.05) << "window from " << (from - start) / 1ms << " ms";
            if (from + c.window <= idle_from || from >= idle_to) {
                ASSERT_GE(got, expected * 0.95) << "window from " << (from - start) / 1ms << " ms";
            }
        }
    }
}

TEST(Flow, PauseStopsWaitersAndResumeLetsRequestsGo)
{
    Flow flow;
    cm::Context const ctx;

    // Unpaused and uncapped: nothing waits.
    ASSERT_TRUE(flow.await_resumed(ctx).has_value());
    auto none = flow.await_tokens(ctx);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);

    // A reader waiting for tokens learns of a pause at once, not when the debt would have been paid.
    flow.set_rate(1'000);
    flow.take(1'000'000);
    std::thread pauser([&] {
        std::this_thread::sleep_for(100ms);
        flow.pause();
    });
    auto const before = Clock::now();
    auto refused = flow.await_tokens(ctx);
    pauser.join();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(cm::is(refused.error(), cm::net::err_paused()));
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_FALSE(flow.has_tokens());

    // A request waits for the resume; lifting the cap on the way lets its reads go at once.
    std::atomic<bool> resumed { false };
    std::thread resumer([&] {
        std::this_thread::sleep_for(200ms);
        flow.set_rate(0);
        resumed = true;
        flow.resume();
    });
    ASSERT_TRUE(flow.await_resumed(ctx).has_value());
    EXPECT_TRUE(resumed.load());
    resumer.join();
    EXPECT_TRUE(flow.has_tokens());

    // While paused, an ended context ends the wait with its own error.
    flow.pause();
    auto const deadline = ctx.with_timeout(100ms);
    auto ended = flow.await_resumed(deadline);
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(cm::is(ended.error(), cm::err_deadline_exceeded()));
}

class FlowOverTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = HttpsServer::start();
        ASSERT_TRUE(server.has_value()) << server.error().text();
        m_server = std::move(*server);
        cm::net::ClientSettings settings = cm::net::updater_client_settings();
        settings.flow = m_flow;
        m_client = cm::net::make_client(settings);
    }

    std::unique_ptr<HttpsServer> m_server;
    std::shared_ptr<Flow> m_flow = std::make_shared<Flow>();
    std::shared_ptr<cm::net::Client> m_client;
};

// Three large bodies and a stream of small documents at once, through one capped client: the bytes
// that reach the readers, counted on the test's side as they arrive, hold the cap within 5 % over
// every window after the first second. The windows are shorter than the product's 10 s so that the
// test stays short; they are harder to hold, not easier.
TEST_F(FlowOverTls, CappedTransfersTogetherHoldTheRate)
{
    constexpr std::int64_t k_rate = 3'000'000;
    constexpr auto k_window = 4s;
    constexpr auto k_run = 1s + k_window + 3s;
    m_server->route("/large", Reply::file(body_of(16 << 20), "large"));
    m_server->route("/document", Reply::text(body_of(48 << 10)));
    m_flow->set_rate(k_rate);

    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::int64_t>> arrivals;
    auto const start = Clock::now();
    cm::Context const run = cm::Context().with_timeout(k_run);
    auto reader = [&](std::string const& target, bool again) {
        std::vector<char> buffer(64 << 10);
        do {
            auto response = m_client->get(run, m_server->url(target));
            if (!response)
                return;
            while (true) {
                auto n = response->read(buffer);
                if (!n || *n == 0)
                    break;
                std::lock_guard lock(mutex);
                arrivals.emplace_back(Clock::now(), static_cast<std::int64_t>(*n));
            }
        } while (again && !run.done());
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader, "/large", false);
    readers.emplace_back(reader, "/document", true);
    for (auto& t : readers)
        t.join();

    std::sort(arrivals.begin(), arrivals.end());
    ASSERT_FALSE(arrivals.empty());
    auto bytes_between = [&](Clock::time_point from, Clock::time_point to) {
        std::int64_t sum = 0;
        for (auto const& [at, n] : arrivals) {
            if (at >= from && at < to)
                sum += n;
        }
        return sum;
    };
    double const expected = static_cast<double>(k_rate) * std::chrono::duration<double>(k_window).count();
    int windows = 0;
    for (auto from = start + 1s; from + k_window <= start + k_run - 100ms; from += 250ms) {
        double const got = static_cast<double>(bytes_between(from, from + k_window));
        EXPECT_LE(got, expected * 1.05) << "window from " << (from - start) / 1ms << " ms";
        EXPECT_GE(got, expected * 0.95) << "window from " << (from - start) / 1ms << " ms";
        ++windows;
    }
    EXPECT_GE(windows, 8);
    EXPECT_GE(m_server->requests_for("/document").size(), 2u);
}

// A pause fails the read in progress within a second and holds new requests back until the resume;
// the client goes on as before afterwards.
TEST_F(FlowOverTls, PauseFailsTheReadAndHoldsTheNextRequest)
{
    std::string const body = body_of(8 << 20);
    m_server->route("/large", Reply::file(body, "large"));
    m_flow->set_rate(2'000'000);
    cm::Context const ctx = cm::Context().with_timeout(60s);

    auto response = m_client->get(ctx, m_server->url("/large"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    std::vector<char> buffer(64 << 10);
    ASSERT_TRUE(response->read(buffer).has_value());

    std::optional<Clock::time_point> paused_at;
    std::thread pauser([&] {
        std::this_thread::sleep_for(300ms);
        paused_at = Clock::now();
        m_flow->pause();
    });
    cm::Expected<std::size_t> n = std::size_t { 1 };
    while (n && *n > 0)
        n = response->read(buffer);
    auto const failed_at = Clock::now();
    pauser.join();
    ASSERT_FALSE(n.has_value()) << "the body ended before the pause";
    EXPECT_TRUE(cm::is(n.error(), cm::net::err_paused())) << n.error().text();
    EXPECT_FALSE(cm::is(n.error(), cm::net::err_connection())) << n.error().text();
    EXPECT_LT(failed_at - *paused_at, 1s);
    response->close();

    std::atomic<bool> resumed { false };
    std::thread resumer([&] {
        std::this_thread::sleep_for(500ms);
        resumed = true;
        m_flow->resume();
    });
    auto const requests_before = m_server->requests_for("/large").size();
    auto again = m_client->get(ctx, m_server->url("/large"), cm::net::Header { "Range", "bytes=100-199" });
    bool const waited = resumed.load();
    resumer.join();
    EXPECT_TRUE(waited) << "the request went out while paused";
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->status(), 206);
    EXPECT_EQ(m_server->requests_for("/large").size(), requests_before + 1);
}

// A connection that the client lets go closes within a second even when a child process was started
// while it was open: the child inherits none of the client's sockets. Without that, the child's copy
// keeps a paused transfer's connection open and the server sending into it for as long as the child
// lives.
TEST_F(FlowOverTls, AChildStartedDuringATransferHoldsNoConnectionOpen)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a program that waits";
#else
    m_server->route("/large", Reply::file(body_of(8 << 20), "large"));
    m_flow->set_rate(2'000'000);
    enum class LetGo { Pause,
        Close };
    struct Case {
        char const* label;
        LetGo how;
    };
    Case const cases[] = {
        { "a pause fails the read, then the response goes", LetGo::Pause },
        { "the response goes before its end", LetGo::Close },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        cm::Context const ctx = cm::Context().with_timeout(60s);
        m_flow->resume();
        // Connections an earlier case failed to close count against that case only.
        std::size_t const open_before = m_server->open_connections();
        {
            auto response = m_client->get(ctx, m_server->url("/large"));
            ASSERT_TRUE(response.has_value()) << response.error().text();
            std::vector<char> buffer(64 << 10);
            auto n = response->read(buffer);
            ASSERT_TRUE(n.has_value()) << n.error().text();
            ASSERT_EQ(m_server->open_connections(), open_before + 1);
            auto child = cm::platform::start_process("/bin/sleep", { "5" }, "/");
            ASSERT_TRUE(child.has_value()) << child.error().text();
            if (c.how == LetGo::Pause) {
                m_flow->pause();
                while (n && *n > 0)
                    n = response->read(buffer);
                ASSERT_FALSE(n.has_value()) << "the body ended before the pause";
                EXPECT_TRUE(cm::is(n.error(), cm::net::err_paused())) << n.error().text();
            }
        }
        auto const deadline = Clock::now() + 1s;
        while (m_server->open_connections() > open_before && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(m_server->open_connections(), open_before) << "a connection stays open after the client let it go";
    }
#endif
}

}
