/*
 * Times Choose against loopback servers that accept connections but never answer, or that stall
 * partway through a body, checking both which origin it returns and how long the caller waits.
 * SetUp starts one HTTPS server that answers online at /api/status and two silent servers. Each
 * test measures wall time around a single Choose call with seconds_since. The bounds show that an
 * unresponsive candidate costs about one per-request timeout, that candidates are probed one after
 * another, and that a context deadline ends the wait and stops later probes.
 */
#include "serveraddr/serveraddr.h"

#include "support/https_server.h"
#include "support/tcp.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using cm::serveraddr::Choose;
using cm::test::HttpsServer;
using cm::test::Reply;
using cm::test::SilentServer;

// The probe client allows 3 s per request; these tests check what that costs a caller, with generous
// bounds for a loaded machine.
class ChooseTimingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = HttpsServer::start();
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no test touches
        // a server that failed to start.
        ASSERT_TRUE(server.has_value()) << server.error().text();
        m_online = std::move(*server);
        m_online->route("/api/status", Reply::text(R"({"online":true})"));
        // Both silent servers live in optionals so they can be started after the fixture is built;
        // emplace moves each started server in.
        for (auto* silent : { &m_silent1, &m_silent2 }) {
            auto s = SilentServer::start();
            ASSERT_TRUE(s.has_value()) << s.error().text();
            silent->emplace(std::move(*s));
        }
    }

    // Elapsed wall time as fractional seconds, e.g. about 3.0 for a call that waited out one
    // probe.
    static double seconds_since(cm::Clock::time_point start) { return std::chrono::duration<double>(cm::Clock::now() - start).count(); }

    std::unique_ptr<HttpsServer> m_online;
    std::optional<SilentServer> m_silent1;
    std::optional<SilentServer> m_silent2;
    cm::Context m_ctx;
};

TEST_F(ChooseTimingTest, SilentCandidateCostsAboutThreeSeconds)
{
    auto start = cm::Clock::now();
    // The silent preferred origin times out after about 3 s, so the online fallback is returned.
    EXPECT_EQ(Choose(m_ctx, m_silent1->origin(), m_online->origin(), nullptr), m_online->origin());
    double took = seconds_since(start);
    EXPECT_GT(took, 2.5);
    EXPECT_LT(took, 5.0);
}

TEST_F(ChooseTimingTest, TwoSilentCandidatesCostAboutSixSeconds)
{
    auto start = cm::Clock::now();
    // Neither candidate answers, so two timeouts run back to back (about 6 s). The preferred is
    // returned exactly as passed, trailing slash included.
    EXPECT_EQ(Choose(m_ctx, m_silent1->origin() + "/", m_silent2->origin(), nullptr), m_silent1->origin() + "/");
    double took = seconds_since(start);
    EXPECT_GT(took, 5.5);
    EXPECT_LT(took, 9.0);
}

TEST_F(ChooseTimingTest, BodyThatStallsIsCutAtThreeSeconds)
{
    auto stalling = HttpsServer::start();
    ASSERT_TRUE(stalling.has_value()) << stalling.error().text();
    Reply r = Reply::text(R"({"online":true})");
    // The reply stops after 5 bytes for 20 s, so the document is still incomplete when the 3 s
    // limit ends the probe.
    r.stall_after = 5;
    r.stall = 20s;
    (*stalling)->route("/api/status", r);
    auto start = cm::Clock::now();
    EXPECT_EQ(Choose(m_ctx, (*stalling)->origin(), m_online->origin(), nullptr), m_online->origin());
    double took = seconds_since(start);
    EXPECT_GT(took, 2.5);
    EXPECT_LT(took, 5.0);
}

TEST_F(ChooseTimingTest, DeadlineDuringAProbeFailsTheNextAtOnce)
{
    // The 1 s deadline runs out during the first probe. The fallback then fails at once without
    // any request, and the preferred is returned.
    cm::Context ctx = m_ctx.with_timeout(1s);
    auto start = cm::Clock::now();
    EXPECT_EQ(Choose(ctx, m_silent1->origin(), m_online->origin(), nullptr), m_silent1->origin());
    double took = seconds_since(start);
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(m_online->requests().empty());
}

}
