/*
 * Checks the status-document decoder, its incremental scanner, and Choose, which probes a
 * preferred and then a fallback origin at /api/status and returns the first that reports online.
 * The decode_status cases fix the rule. Only members of a top-level object count. A member counts
 * when its name is online, in any letter case, after escapes are resolved. The last true or false
 * wins, and null changes nothing. Any other type is an error, and text after the first value is
 * never read. ChooseTest starts two local HTTPS servers. For each table row it resets /api/status,
 * calls Choose, and checks the returned string and how many GET requests each server received.
 */
#include "serveraddr/serveraddr.h"
#include "serveraddr/status.h"

#include "support/https_server.h"
#include "support/tcp.h"

#include "core/format.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using cm::serveraddr::Choose;
using cm::test::HttpsServer;
using cm::test::Reply;

// A document of exactly `size` bytes whose object ends at its last byte and says online.
std::string online_document_of_size(std::size_t size)
{
    // The head is 22 bytes and the tail 2, so size must be at least 24. For example, 1024 gives
    // 1000 padding characters.
    std::string const head = "{\"online\":true,\"pad\":\"";
    std::string const tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(DecodeStatus, FirstValueDecidesAsTheRulesSay)
{
    // The three outcomes a case can expect: decoded true, decoded false, or an error result.
    enum class Want { Online,
        NotOnline,
        Error };
    struct Case {
        char const* label;
        std::string input;
        Want want;
    } const cases[] = {
        { "online true", R"({"online":true})", Want::Online },
        { "online false", R"({"online":false})", Want::NotOnline },
        { "other letter case and other members", R"({"versao":"1.2","Online":true,"lista":[1,{"online":false}]})", Want::Online },
        { "name in capitals", R"({"ONLINE":true})", Want::Online },
        { "name with an escape", R"({"onl\u0069ne":true})", Want::Online },
        { "similar names do not count", R"({"onlinex":true,"on line":true,"onlin":true})", Want::NotOnline },
        { "member of a nested object does not count", R"({"dados":{"online":true}})", Want::NotOnline },
        { "member absent", "{}", Want::NotOnline },
        { "last occurrence wins (false last)", R"({"online":true,"Online":false})", Want::NotOnline },
        { "last occurrence wins (true last)", R"({"ONLINE":false,"online":true})", Want::Online },
        { "null member leaves it false", R"({"online":null})", Want::NotOnline },
        { "null member changes nothing", R"({"online":true,"online":null})", Want::Online },
        { "string \"true\"", R"({"online":"true"})", Want::Error },
        { "number", R"({"online":1})", Want::Error },
        { "object", R"({"online":{}})", Want::Error },
        { "array", R"({"online":[true]})", Want::Error },
        { "top-level null", "null", Want::NotOnline },
        { "top-level null, then text", "  null trailing", Want::NotOnline },
        { "top-level true", "true", Want::Error },
        { "top-level array", R"([{"online":true}])", Want::Error },
        { "top-level string", R"("online")", Want::Error },
        { "top-level number", "1", Want::Error },
        { "empty", "", Want::Error },
        { "white space only", " \r\n\t", Want::Error },
        { "trailing comma", R"({"online":true,})", Want::Error },
        { "unquoted name", "{online:true}", Want::Error },
        { "cut short", R"({"online":true)", Want::Error },
        { "byte order mark", "\xEF\xBB\xBF{\"online\":true}", Want::Error },
        { "leading white space", "\r\n\t {\"online\":true}", Want::Online },
        { "text after the object is not read", R"({"online":true} and then {not json)", Want::Online },
        { "a second value is not read", R"({"online":true}{"online":false})", Want::Online },
    };
    // SCOPED_TRACE attaches each case's label to any failure reported inside the loop.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = cm::serveraddr::decode_status(c.input);
        switch (c.want) {
        case Want::Online:
            // ASSERT returns from the whole test, so the first case that wrongly errors also stops
            // the cases after it.
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_TRUE(*got);
            break;
        case Want::NotOnline:
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_FALSE(*got);
            break;
        case Want::Error:
            EXPECT_FALSE(got.has_value());
            break;
        }
    }
}

// scan_status reports Incomplete while more bytes could still change the outcome, and Decoded once
// success or error is fixed. For example, "tx" can no longer become true, so it is decided at
// once. A string value stays Incomplete until the comma after it closes the member.
TEST(DecodeStatus, ScanTellsACutValueFromAMalformedOne)
{
    using State = cm::serveraddr::StatusScan::State;
    struct Case {
        char const* label;
        std::string input;
        State want;
    } const cases[] = {
        { "nothing yet", "", State::Incomplete },
        { "inside a literal", R"({"online":tr)", State::Incomplete },
        { "inside a string", R"({"online":true,"x":"abc)", State::Incomplete },
        { "after a number", R"({"x":12)", State::Incomplete },
        { "malformed literal", R"({"online":tx)", State::Decoded },
        { "wrong type before the end", R"({"online":"sim)", State::Incomplete },
        { "wrong type decided", R"({"online":"sim",)", State::Decoded },
        { "complete", R"({"online":true})", State::Decoded },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::serveraddr::scan_status(c.input).state, c.want);
    }
}

// Two HTTPS servers shared by every row of a test; routes are swapped per row rather than
// restarting servers.
class ChooseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto* server : { &m_a, &m_b }) {
            auto s = HttpsServer::start();
            ASSERT_TRUE(s.has_value()) << s.error().text();
            *server = std::move(*s);
        }
    }

    std::unique_ptr<HttpsServer> m_a;
    std::unique_ptr<HttpsServer> m_b;
    cm::Context m_ctx;
};

// Builds a status reply. The status parameter lets a non-200 code carry an online body, as in the
// 503 row.
Reply online(bool yes = true, int status = 200) { return Reply::text(yes ? R"({"online":true})" : R"({"online":false})", status); }

TEST_F(ChooseTest, ReturnsTheFirstCandidateThatSaysItIsOnline)
{
    enum class Pick { A,
        B,
        Empty };
    struct Case {
        char const* label;
        std::optional<Reply> a; // nothing: no route (404)
        std::optional<Reply> b;
        std::string a_suffix; // appended to the origin of A; "-" stands for an empty candidate
        std::string b_suffix;
        Pick want;
        std::size_t a_requests;
        std::size_t b_requests;
    };
    // Same online body, sent gzip-encoded; Choose must decode it to see online.
    Reply gzipped = online();
    gzipped.gzip = true;
    // The 15-byte document plus 100 spaces, stalling for 10 s after byte 16. The object is
    // complete before the stall, so Choose must decide without waiting for the rest.
    Reply then_stall = Reply::text(R"({"online":true})" + std::string(100, ' '));
    then_stall.stall_after = 16;
    then_stall.stall = 10s;
    // B receiving no request in this row shows the redirect is not followed. A is returned only as
    // the preferred, since the fallback is empty.
    Reply const to_b = Reply::redirect(m_b->url("/api/status"), 302);
    // Only the first 1024 bytes of a body are looked at. A document ending exactly at byte 1024
    // counts. One leading space pushes its end to byte 1025, so A no longer counts and B is
    // chosen.
    Reply large = Reply::text(online_document_of_size(1024) + std::string(5000, ' '));
    Reply too_large = Reply::text(" " + online_document_of_size(1024));
    // Example: in "503 saying online", A's body is not accepted with that status, so B is probed.
    // B says false, so neither is online and the preferred A is returned.
    std::vector<Case> const cases = {
        { "preferred online: fallback never contacted", online(), online(), "", "", Pick::A, 1, 0 },
        { "preferred not online: fallback as passed in", online(false), online(), "", "///", Pick::B, 1, 1 },
        { "neither online: preferred", online(false), Reply::text("{}", 500), "/", "", Pick::A, 1, 1 },
        { "both empty: empty, nothing sent", online(), online(), "-", "-", Pick::Empty, 0, 0 },
        { "empty preferred skipped", online(), online(), "-", "", Pick::B, 0, 1 },
        { "empty fallback skipped", online(false), online(), "", "-", Pick::A, 1, 0 },
        { "several trailing slashes kept in the answer", online(), online(), "///", "", Pick::A, 1, 0 },
        { "503 saying online", online(true, 503), online(false), "", "", Pick::A, 1, 1 },
        { "200 with an empty body", Reply::text(""), online(), "", "", Pick::B, 1, 1 },
        { "404", std::nullopt, online(), "", "", Pick::B, 1, 1 },
        { "member spelled Online among others", Reply::text(R"({"Online":true,"jogadores":12})"), online(), "", "", Pick::A, 1, 0 },
        { "value the string \"true\"", Reply::text(R"({"online":"true"})"), online(false), "", "", Pick::A, 1, 1 },
        { "object followed by other text", Reply::text(R"({"online":true} <html>)"), online(), "", "", Pick::A, 1, 0 },
        { "object ends at byte 1024", large, online(false), "", "", Pick::A, 1, 0 },
        { "object ends after byte 1024", too_large, online(), "", "", Pick::B, 1, 1 },
        { "gzip-encoded document", gzipped, online(false), "", "", Pick::A, 1, 0 },
        { "document complete, rest of body stalls", then_stall, online(false), "", "", Pick::A, 1, 0 },
        { "redirect to a server that says online", to_b, online(), "", "-", Pick::A, 1, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Both routes are cleared first, so a row with no reply for a server makes that server
        // answer 404.
        m_a->remove_route("/api/status");
        m_b->remove_route("/api/status");
        if (c.a)
            m_a->route("/api/status", *c.a);
        if (c.b)
            m_b->route("/api/status", *c.b);
        // Servers persist across rows, so counts are taken before the call and only the difference
        // is checked.
        auto const a_before = m_a->requests().size();
        auto const b_before = m_b->requests().size();
        // A suffix of "-" turns the candidate into an empty string, which Choose skips without
        // sending anything.
        std::string const preferido = c.a_suffix == "-" ? "" : m_a->origin() + c.a_suffix;
        std::string const reserva = c.b_suffix == "-" ? "" : m_b->origin() + c.b_suffix;

        auto const start = cm::Clock::now();
        std::string got = Choose(m_ctx, preferido, reserva, nullptr);
        // Every row, including the stalling and redirect ones, must finish within 2 s.
        EXPECT_LT(cm::Clock::now() - start, 2s);
        EXPECT_EQ(got, c.want == Pick::A ? preferido : c.want == Pick::B ? reserva
                                                                         : "");

        auto const a_reqs = m_a->requests();
        auto const b_reqs = m_b->requests();
        EXPECT_EQ(a_reqs.size() - a_before, c.a_requests);
        EXPECT_EQ(b_reqs.size() - b_before, c.b_requests);
        // Only this row's requests from both servers are gathered, so earlier rows cannot satisfy
        // the checks.
        std::vector<cm::test::Request> fresh(a_reqs.begin() + static_cast<std::ptrdiff_t>(a_before), a_reqs.end());
        fresh.insert(fresh.end(), b_reqs.begin() + static_cast<std::ptrdiff_t>(b_before), b_reqs.end());
        for (auto const& r : fresh) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.target, "/api/status");
            // Probes must be plain GETs of /api/status that carry no Cache-Control header.
            EXPECT_FALSE(r.header("Cache-Control").has_value());
        }
    }
}

TEST_F(ChooseTest, UnusableCandidatesCountAsNotOnline)
{
    // A server that offers only TLS 1.2. Its handshake must fail before any request, as the final
    // check confirms.
    auto tls12 = HttpsServer::start({ .tls = cm::test::TlsVersions::OnlyTls12, .names = { "localhost" } });
    ASSERT_TRUE(tls12.has_value()) << tls12.error().text();
    (*tls12)->route("/api/status", online());
    m_b->route("/api/status", online());
    // A port that nothing listens on any more.
    std::uint16_t closed_port = 0;
    // listen_loopback fills closed_port with the port it bound. Closing the socket then leaves a
    // port that refuses connections.
    auto fd = cm::test::listen_loopback(closed_port);
    ASSERT_TRUE(fd.has_value());
    close(*fd);

    struct Case {
        char const* label;
        std::string preferido;
    } const cases[] = {
        { "TLS 1.2 only", (*tls12)->origin() },
        { "connection refused", cm::format("https://localhost:%d", closed_port) },
        { "unsupported scheme", "ftp://localhost:21" },
        { "not a URL", "https://local host:99999" },
        { "only slashes", "///" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each unusable preferred is treated like one that is not online, so the online fallback
        // wins.
        EXPECT_EQ(Choose(m_ctx, c.preferido, m_b->origin(), nullptr), m_b->origin());
    }
    EXPECT_TRUE((*tls12)->requests().empty());
}

TEST_F(ChooseTest, OwnClientLeavesNoConnectionOpenAndACallersClientIsLeftAlone)
{
    m_a->route("/api/status", online());
    // With a null client, Choose uses a client of its own and closes its connection afterwards.
    EXPECT_EQ(Choose(m_ctx, m_a->origin(), "", nullptr), m_a->origin());
    // The server notices the client's close a moment later.
    for (int i = 0; i < 100 && m_a->open_connections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m_a->open_connections(), 0u);

    // A caller's client is not closed by Choose. Two calls reuse one kept-alive connection, so one
    // connection stays open and requests 2 and 3 share it.
    auto client = cm::net::make_client(cm::net::probe_client_settings());
    EXPECT_EQ(Choose(m_ctx, m_a->origin(), "", client), m_a->origin());
    EXPECT_EQ(Choose(m_ctx, m_a->origin(), "", client), m_a->origin());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_a->open_connections(), 1u);
    auto reqs = m_a->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].connection, reqs[2].connection);
}

TEST_F(ChooseTest, EndedContextSendsNothingAndReturnsThePreferred)
{
    m_a->route("/api/status", online());
    m_b->route("/api/status", online());
    // The context is cancelled before Choose starts, so neither server may receive a request.
    cm::Context ctx = m_ctx.with_cancel();
    ctx.cancel();
    EXPECT_EQ(Choose(ctx, m_a->origin(), m_b->origin(), nullptr), m_a->origin());
    EXPECT_TRUE(m_a->requests().empty());
    EXPECT_TRUE(m_b->requests().empty());
}

}
