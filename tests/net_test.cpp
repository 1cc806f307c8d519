/*
 * Exercises the cm::net HTTP client end to end against local test servers. It covers status and
 * body delivery with gzip and chunked transfers, redirect limits and the rule that no request
 * leaves HTTPS, TLS refusals, bodies cut short, and stall, header and connect time-outs. It also
 * covers ending a request through cm::Context, connection reuse, use from several threads,
 * oversized headers and content codings. Most tests use the NetTest fixture, which starts a fresh
 * HttpsServer for each test. Reply values script how that server answers, and assertions read back
 * its request log and connection count. The last two tests check proxy_environment_from and
 * proxy_for without any network.
 */
#include "net/client.h"
#include "net/proxy.h"

#include "support/https_server.h"
#include "support/plain_http_server.h"
#include "support/tcp.h"
#include "support/test_ca.h"

#include "core/context.h"
#include "core/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using cm::test::HttpsServer;
using cm::test::Reply;

// Reads a body to its end through a small buffer, so that reads that return part of what curl holds
// are exercised as well.
cm::Expected<std::string> read_all(cm::net::Response& response)
{
    std::string out;
    char buf[1000];
    while (true) {
        // TRY hands back the read's error at once and drops the bytes gathered so far, so a
        // failure anywhere in the body fails the whole call.
        std::size_t n = TRY(response.read(buf));
        // A read of zero bytes is taken as the end of the body.
        if (n == 0)
            return out;
        out.append(buf, n);
    }
}

std::string binary_body(std::size_t size)
{
    // Each byte is (i * 7 + i / 251) & 0xff. For example, byte 1 is 7, byte 251 is 1758 & 0xff =
    // 222, and byte 256 is 1793 & 0xff = 1. The i / 251 term makes byte 256 differ from byte 0, so
    // the pattern does not repeat every 256 bytes.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new server for each test means its request log and connection count start from zero in
        // every test.
        auto server = HttpsServer::start();
        ASSERT_TRUE(server.has_value()) << server.error().text();
        m_server = std::move(*server);
    }

    // A client with short time-outs, so that the tests of the time-outs stay quick.
    static std::shared_ptr<cm::net::Client> quick_client(cm::net::ClientSettings settings = cm::net::updater_client_settings())
    {
        // The settings arrive by value, so the preset is copied and only this client gets the
        // shorter limits.
        settings.connect_timeout = 500ms;
        settings.header_timeout = 500ms;
        return cm::net::make_client(settings);
    }

    std::unique_ptr<HttpsServer> m_server;
    cm::Context m_ctx;
};

TEST_F(NetTest, StatusAndBodyArriveExactly)
{
    struct Case {
        char const* label;
        Reply reply;
    };
    // 300 KiB of the non-repeating bytes, which the server sends compressed because gzip is set.
    Reply gzipped = Reply::text(binary_body(300 * 1024));
    gzipped.gzip = true;
    // 100000 repeated letters with a short distinct tail, so a lost or repeated final piece
    // changes the result.
    Reply gzipped_chunked = Reply::text(std::string(100000, 'a') + "fim");
    gzipped_chunked.gzip = true;
    gzipped_chunked.chunked = true;
    Reply chunked = Reply::text(binary_body(70000));
    chunked.chunked = true;
    // The server pauses 50 ms after the first 1000 bytes, so the body arrives in two bursts.
    chunked.stall_after = 1000;
    chunked.stall = 50ms;
    Case const cases[] = {
        { "small text", Reply::text("{\"online\":true}") },
        { "empty body", Reply::text("") },
        // Larger than the client's buffer, so the transfer pauses and resumes.
        { "binary, 3 MiB", Reply::text(binary_body(3 * 1024 * 1024)) },
        { "gzip", gzipped },
        { "gzip and chunked", gzipped_chunked },
        { "chunked with a pause", chunked },
        { "404", Reply::text("nada aqui", 404) },
        { "500", Reply::text("quebrou", 500) },
        { "503", Reply::text("{\"online\":true}", 503) },
    };
    // One client serves every case, so each case may also run on a connection left by the previous
    // one.
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Routing the same path again replaces the previous case's reply.
        m_server->route("/doc", c.reply);
        auto response = client->get(m_ctx, m_server->url("/doc"));
        ASSERT_TRUE(response.has_value()) << response.error().text();
        // Statuses 404, 500 and 503 come back as responses carrying that status, not as errors,
        // and their bodies are still read.
        EXPECT_EQ(response->status(), c.reply.status);
        auto body = read_all(*response);
        ASSERT_TRUE(body.has_value()) << body.error().text();
        EXPECT_EQ(body->size(), c.reply.body.size());
        // EXPECT_TRUE on the comparison avoids EXPECT_EQ printing both multi-MiB strings when they
        // differ.
        EXPECT_TRUE(*body == c.reply.body);
        // The end stays the end.
        char b[8];
        // value_or(99) turns an error into 99, so both a failed read and a nonzero count after the
        // end fail this check.
        EXPECT_EQ(response->read(b).value_or(99), 0u);
    }
    // With default request options, every request carried Accept-Encoding: gzip, whether or not
    // its reply was compressed.
    for (auto const& req : m_server->requests())
        EXPECT_EQ(req.header("Accept-Encoding").value_or(""), "gzip");
}

TEST_F(NetTest, RedirectsAreFollowedByTheUpdaterClientOnly)
{
    m_server->route("/old", Reply::redirect("/new", 302));
    m_server->route("/new", Reply::text("novo"));

    auto updater = cm::net::make_client(cm::net::updater_client_settings());
    // The extra header is passed to this one request; the server sees it on both hops.
    auto followed = updater->get(m_ctx, m_server->url("/old"), cm::net::Header { "Cache-Control", "no-cache" });
    ASSERT_TRUE(followed.has_value()) << followed.error().text();
    EXPECT_EQ(followed->status(), 200);
    EXPECT_EQ(read_all(*followed).value_or("?"), "novo");
    // The extra header goes with every request of the chain.
    auto reqs = m_server->requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (auto const& r : reqs)
        EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache") << r.target;

    auto probe = cm::net::make_client(cm::net::probe_client_settings());
    auto handed_back = probe->get(m_ctx, m_server->url("/old"));
    ASSERT_TRUE(handed_back.has_value()) << handed_back.error().text();
    // The probe client hands the 302 back as the response, with its empty body, instead of
    // following it.
    EXPECT_EQ(handed_back->status(), 302);
    EXPECT_EQ(read_all(*handed_back).value_or("?"), "");
    // /new was requested once, by the updater's chain, since the probe did not follow.
    EXPECT_EQ(m_server->requests_for("/new").size(), 1u);
    // The probe's request, the last one logged, was given no Cache-Control header and carried
    // none.
    EXPECT_FALSE(m_server->requests().back().header("Cache-Control").has_value());
}

TEST_F(NetTest, AtMostTenRedirectsInARow)
{
    // /r/N redirects to /r/N-1; /r/0 is the document.
    for (int i = 1; i <= 11; ++i)
        m_server->route("/r/" + std::to_string(i), Reply::redirect("/r/" + std::to_string(i - 1), i % 2 ? 301 : 307));
    // In the loop above, odd N answers 301 and even N answers 307. So /r/3 → /r/2 goes by 301 and
    // /r/2 → /r/1 by 307, and both kinds count toward the limit.
    m_server->route("/r/0", Reply::text("chegou"));
    auto client = cm::net::make_client(cm::net::updater_client_settings());

    // Reaching /r/0 from /r/10 takes ten redirects, which is allowed.
    auto ten = client->get(m_ctx, m_server->url("/r/10"));
    ASSERT_TRUE(ten.has_value()) << ten.error().text();
    EXPECT_EQ(ten->status(), 200);
    EXPECT_EQ(read_all(*ten).value_or("?"), "chegou");

    // From /r/11 the eleventh redirect would be needed, and the request fails instead.
    auto eleven = client->get(m_ctx, m_server->url("/r/11"));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_NE(eleven.error().text().find("redirect"), std::string::npos) << eleven.error().text();
    // Only the /r/10 chain fetched /r/0; the /r/11 chain stopped before asking for it.
    EXPECT_EQ(m_server->requests_for("/r/0").size(), 1u);
}

// A manifest served in clear text could be read and held back by anyone on the way, so neither the
// origin nor any redirect may leave HTTPS; the refusal names where the redirect pointed.
TEST_F(NetTest, NoRequestLeavesHttpsNotEvenThroughARedirect)
{
    // Serves the given JSON over plain HTTP on loopback and counts the connections it receives.
    auto plain = cm::test::PlainHttpServer::start(R"({"versao":"claro"})");
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    std::string const clear_url = (*plain)->url("/client/manifest.json");
    auto client = cm::net::make_client(cm::net::updater_client_settings());

    // Each redirect status is tried against the same plain-HTTP target.
    for (int status : { 301, 302, 303, 307, 308 }) {
        SCOPED_TRACE(status);
        m_server->route("/manifest.json", Reply::redirect(clear_url, status));
        auto response = client->get(m_ctx, m_server->url("/manifest.json"));
        // A followed redirect is reported with the status it reached, and the next status is still
        // tried.
        if (response.has_value()) {
            ADD_FAILURE() << "followed to status " << response->status();
            continue;
        }
        // The error names the refused target URL in full.
        EXPECT_NE(response.error().text().find("redirecionamento recusado para " + clear_url), std::string::npos) << response.error().text();
        // The refusal must not be classed as a passing connection failure.
        EXPECT_FALSE(cm::is(response.error(), cm::net::err_connection())) << "a refusal is no passing failure";
    }
    // A redirect given as a path keeps the scheme, and an https one is still followed.
    m_server->route("/rel", Reply::redirect("/doc"));
    // "/rel" is a path and resolves against the https origin; "/abs" is a full https URL on the
    // same server.
    m_server->route("/abs", Reply::redirect(m_server->url("/doc")));
    m_server->route("/doc", Reply::text("seguro"));
    for (char const* target : { "/rel", "/abs" }) {
        SCOPED_TRACE(target);
        auto followed = client->get(m_ctx, m_server->url(target));
        ASSERT_TRUE(followed.has_value()) << followed.error().text();
        EXPECT_EQ(read_all(*followed).value_or("?"), "seguro");
    }

    // An origin in clear text is refused before anything is sent.
    auto direct = client->get(m_ctx, clear_url);
    // The plain-HTTP URL is refused at the origin, before any connection is made.
    EXPECT_FALSE(direct.has_value());
    // Zero connections and no request lines mean the refusal happened before any TCP connect.
    EXPECT_EQ((*plain)->connections(), 0u);
    EXPECT_TRUE((*plain)->request_lines().empty());

    // The listener does serve whoever asks it, so the count above means something.
    auto fd = cm::test::connect_loopback((*plain)->port());
    ASSERT_TRUE(fd.has_value()) << fd.error().text();
    std::string const ask = "GET /client/manifest.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    ASSERT_EQ(send(*fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::string answer;
    char buf[512];
    // Reads until recv returns 0 or an error, so the answer is complete only if the server closes
    // after replying.
    for (ssize_t n; (n = recv(*fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    close(*fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"versao":"claro"})")) << answer;
}

TEST_F(NetTest, ServersThatFailTlsRequirementsAreRefused)
{
    struct Case {
        char const* label;
        cm::test::ServerOptions options;
    };
    // A CA the client has no reason to trust, used to issue the third case's certificate.
    auto stranger = cm::test::TestCa::create();
    ASSERT_TRUE(stranger.has_value()) << stranger.error().text();
    Case const cases[] = {
        { "TLS 1.2 only", { .tls = cm::test::TlsVersions::OnlyTls12, .names = { "localhost" } } },
        { "certificate for another name", { .names = { "elsewhere.example" } } },
        { "certificate from an untrusted CA", { .names = { "localhost" }, .issuer = stranger->get() } },
    };
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own server, since the TLS setup is fixed when the server starts.
        auto server = HttpsServer::start(c.options);
        ASSERT_TRUE(server.has_value()) << server.error().text();
        (*server)->route("/x", Reply::text("segredo"));
        auto response = client->get(m_ctx, (*server)->url("/x"));
        ASSERT_FALSE(response.has_value());
        // The error text carries the URL requested.
        EXPECT_NE(response.error().text().find((*server)->url("/x")), std::string::npos) << response.error().text();
        // No request reached the server, so the refusal came during the TLS handshake.
        EXPECT_TRUE((*server)->requests().empty());
        // A certificate that does not verify is no passing failure, and is never tried again.
        if (c.options.tls == cm::test::TlsVersions::Tls13) {
            EXPECT_FALSE(cm::is(response.error(), cm::net::err_connection())) << response.error().text();
        }
    }
}

TEST_F(NetTest, BodyThatEndsEarlyIsAnError)
{
    Reply announced_more = Reply::text(std::string(5000, 'x'));
    // Content-Length says 9000 while only 5000 bytes follow.
    announced_more.content_length = 9000;
    Reply cut = Reply::text(binary_body(200000));
    // 100000 of the 200000 bytes are sent, then the connection closes.
    cut.send_only = 100000;
    Reply cut_chunked = Reply::text(binary_body(50000));
    cut_chunked.chunked = true;
    cut_chunked.stall_after = 20000;
    // The chunked body pauses after 20000 bytes and stops at 30000 of 50000, with no final chunk.
    cut_chunked.send_only = 30000;
    struct Case {
        char const* label;
        Reply reply;
    } const cases[] = { { "Content-Length larger than the body", announced_more }, { "connection closed mid-body", cut }, { "chunked body cut", cut_chunked } };
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_server->route("/partial", c.reply);
        auto response = client->get(m_ctx, m_server->url("/partial"));
        // The headers arrive whole, so the failure must come from reading the body.
        ASSERT_TRUE(response.has_value()) << response.error().text();
        auto body = read_all(*response);
        EXPECT_FALSE(body.has_value());
    }
}

TEST_F(NetTest, StallLimitCountsOnlyTheServersSilence)
{
    cm::net::RequestOptions options;
    // The window is 300 ms, which the timings below are measured against.
    options.stall = cm::net::StallLimit { 300ms, 1024 };
    auto client = cm::net::make_client(cm::net::updater_client_settings());

    // The server goes silent after 2000 bytes: the read fails soon after the window.
    Reply silent = Reply::text(binary_body(100000));
    // The server sends 2000 bytes, then holds back for 10 s, far longer than the window.
    silent.stall_after = 2000;
    silent.stall = 10s;
    m_server->route("/silent", silent);
    auto response = client->get(m_ctx, m_server->url("/silent"), options);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    auto const start = cm::Clock::now();
    auto body = read_all(*response);
    auto const took = cm::Clock::now() - start;
    ASSERT_FALSE(body.has_value());
    // The error is a stall, and, as the next line checks, also a passing connection failure.
    EXPECT_TRUE(cm::is(body.error(), cm::net::err_stalled())) << body.error().text();
    EXPECT_TRUE(cm::is(body.error(), cm::net::err_connection())) << "a stall is a passing failure";
    // The read fails no sooner than the 300 ms window and well before the server's 10 s pause
    // ends.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);

    // A reader that leaves a large body waiting, so that the client holds the transfer back, is not
    // the server's silence; nor are pauses shorter than the window.
    Reply large = Reply::text(binary_body(3 * 1024 * 1024));
    // The server's pause is 200 ms after 2 MiB, shorter than the 300 ms window, so it alone must
    // not fail the read.
    large.stall_after = 2 * 1024 * 1024;
    large.stall = 200ms;
    m_server->route("/large", large);
    auto slow_reader = client->get(m_ctx, m_server->url("/large"), options);
    ASSERT_TRUE(slow_reader.has_value()) << slow_reader.error().text();
    // Sleeping 800 ms, longer than the window, leaves the body unread while the client holds the
    // transfer back; this wait must not count as a stall.
    std::this_thread::sleep_for(800ms);
    auto all = read_all(*slow_reader);
    ASSERT_TRUE(all.has_value()) << all.error().text();
    EXPECT_EQ(all->size(), large.body.size());
}

TEST_F(NetTest, RequestOptionsAndResponseHeaders)
{
    // Serves the 8-byte body with ETag "e1" and answers range requests.
    Reply file = Reply::file("conteudo", "e1");
    m_server->route("/f", file);
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    cm::net::RequestOptions options;
    // "bytes=3-" asks for bytes 3 to 7 of "conteudo", which is "teudo"; If-Range makes the range
    // depend on the ETag matching.
    options.headers = { { "Range", "bytes=3-" }, { "If-Range", "\"e1\"" } };
    // Without this, the server could compress the answer, and the range would not refer to the
    // stored bytes.
    options.accept_gzip = false;
    auto response = client->get(m_ctx, m_server->url("/f"), options);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status(), 206);
    // The header is looked up in lower case while the server sends it in its own case.
    EXPECT_EQ(response->header("content-range").value_or(""), "bytes 3-7/8") << "names match in any letter case";
    EXPECT_EQ(response->header("ETag").value_or(""), "\"e1\"");
    EXPECT_FALSE(response->header("Content-Encoding").has_value());
    EXPECT_EQ(read_all(*response).value_or("?"), "teudo");
    auto const sent = m_server->requests_for("/f");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range").value_or(""), "bytes=3-");
    EXPECT_EQ(sent[0].header("If-Range").value_or(""), "\"e1\"");
    EXPECT_FALSE(sent[0].header("Accept-Encoding").has_value()) << "a range is of the stored bytes, never of a gzip coding";

    // Refused connections are passing failures; a certificate that does not verify is not.
    std::uint16_t const port = m_server->port();
    // Once the server stops, the same port refuses connections.
    m_server->stop();
    auto refused = client->get(m_ctx, cm::format("https://localhost:%d/f", port));
    ASSERT_FALSE(refused.has_value());
    // A refused connection is classed as a passing failure.
    EXPECT_TRUE(cm::is(refused.error(), cm::net::err_connection())) << refused.error().text();
}

TEST_F(NetTest, EndedContextFailsRequestAndReadPromptly)
{
    Reply slow_headers = Reply::text("tarde");
    // The headers come 10 s late, far past the 300 ms at which the context ends.
    slow_headers.header_delay = 10s;
    Reply slow_body = Reply::text(std::string(4000, 'b'));
    slow_body.stall_after = 1000;
    // The body stops for 10 s after 1000 bytes, so the end comes while the body is being read.
    slow_body.stall = 10s;
    m_server->route("/slow-headers", slow_headers);
    m_server->route("/slow-body", slow_body);
    auto client = cm::net::make_client(cm::net::updater_client_settings());

    enum class Ending { Cancel,
        Deadline };
    struct Case {
        char const* label;
        char const* target;
        Ending ending;
    } const cases[] = {
        { "cancelled while awaiting headers", "/slow-headers", Ending::Cancel },
        { "deadline while awaiting headers", "/slow-headers", Ending::Deadline },
        { "cancelled mid-body", "/slow-body", Ending::Cancel },
        { "deadline mid-body", "/slow-body", Ending::Deadline },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Both kinds of context end about 300 ms after the request starts: one by an explicit
        // cancel, the other by its deadline.
        cm::Context ctx = c.ending == Ending::Cancel ? m_ctx.with_cancel() : m_ctx.with_timeout(300ms);
        std::jthread canceller;
        if (c.ending == Ending::Cancel) {
            // The lambda holds a copy of ctx; cancelling the copy must end the request made with
            // ctx. The jthread joins when it goes out of scope at the end of the iteration.
            canceller = std::jthread([ctx] {
                std::this_thread::sleep_for(300ms);
                ctx.cancel();
            });
        }
        // A cancel must report err_canceled and a deadline err_deadline_exceeded, never the other.
        auto const& want = c.ending == Ending::Cancel ? cm::err_canceled() : cm::err_deadline_exceeded();
        auto start = cm::Clock::now();
        // The lambda is called at once, so a failure from get or from read_all ends up in the
        // single outcome checked below.
        cm::Expected<std::string> outcome = [&]() -> cm::Expected<std::string> {
            auto response = TRY(client->get(ctx, m_server->url(c.target)));
            return read_all(response);
        }();
        auto took = cm::Clock::now() - start;
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(cm::is(outcome.error(), want)) << outcome.error().text();
        // 1500 ms is well under the server's 10 s delays, so the request ended with the context,
        // not with the server.
        EXPECT_LT(took, 1500ms);
        // A context that has ended fails the next request before anything is sent.
        auto before = m_server->requests().size();
        // The context has already ended, so this request must fail without reaching the server.
        auto again = client->get(ctx, m_server->url("/slow-headers"));
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(cm::is(again.error(), want));
        EXPECT_EQ(m_server->requests().size(), before);
    }
}

TEST_F(NetTest, HeaderTimeoutCoversOnlyTheWaitForHeaders)
{
    Reply late = Reply::text("tarde");
    // 3 s is past quick_client's 500 ms header time-out, so the request fails first.
    late.header_delay = 3s;
    Reply slow_body = Reply::text(std::string(3000, 'c'));
    slow_body.stall_after = 10;
    // The 1200 ms pause after 10 bytes is longer than the 500 ms header time-out, but it falls in
    // the body, which that limit does not cover.
    slow_body.stall = 1200ms;
    m_server->route("/late", late);
    m_server->route("/slow-body", slow_body);
    auto client = quick_client();

    auto start = cm::Clock::now();
    auto response = client->get(m_ctx, m_server->url("/late"));
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().text().find("timeout awaiting response headers"), std::string::npos) << response.error().text();
    // The failure comes near 500 ms, well before the 3 s delay ends.
    EXPECT_LT(cm::Clock::now() - start, 2s);

    // A body that pauses for longer than the header time-out is still read whole.
    auto body_response = client->get(m_ctx, m_server->url("/slow-body"));
    ASSERT_TRUE(body_response.has_value()) << body_response.error().text();
    auto body = read_all(*body_response);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_EQ(*body, std::string(3000, 'c'));
}

// The header time-out runs from the request to the final response's headers: interim responses
// ("100 Continue", "102 Processing", "103 Early Hints") never restart it, and a redirect's body that
// stops is cut off as well.
TEST_F(NetTest, HeaderTimeoutRunsUntilTheFinalResponse)
{
    using Interim = Reply::Interim;
    Reply continue_then_silence = Reply::text("tarde");
    // A "100 Continue" arrives at once, then the final headers wait 10 s.
    continue_then_silence.interim = { Interim { 100, 0ms } };
    continue_then_silence.header_delay = 10s;
    // Each interim response comes within the limit, the final one long after it.
    Reply slow_interims = Reply::text("tarde");
    // Six interim replies 200 ms apart keep data flowing, yet the final headers come no sooner
    // than 1.2 s, past the 500 ms limit.
    slow_interims.interim = { { 102, 200ms }, { 102, 200ms }, { 103, 200ms }, { 100, 200ms }, { 102, 200ms }, { 102, 200ms } };
    // The redirect's body stops after 3 bytes for 10 s; reading it is part of reaching the final
    // response, so the header time-out ends it.
    Reply redirect_body_stops = Reply::redirect("/fim");
    redirect_body_stops.body = "movido para /fim";
    redirect_body_stops.stall_after = 3;
    redirect_body_stops.stall = 10s;
    Reply prompt_interims = Reply::text("logo");
    // About 200 ms of interims and delay in all, inside the 500 ms limit, so "logo" arrives.
    prompt_interims.interim = { { 100, 0ms }, { 103, 100ms } };
    prompt_interims.header_delay = 100ms;
    // The target of the redirect case, reached only if the stalled redirect body were let through.
    m_server->route("/fim", Reply::text("fim"));

    struct Case {
        char const* label;
        Reply reply;
        char const* body; // nothing: the request fails at the time-out
    } const cases[] = {
        { "100 Continue, then silence", continue_then_silence, nullptr },
        { "interim responses, each within the limit", slow_interims, nullptr },
        { "a redirect whose body stops", redirect_body_stops, nullptr },
        { "interim responses, then the final one in time", prompt_interims, "logo" },
    };
    // Every case runs under the 500 ms header time-out of quick_client.
    auto client = quick_client();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_server->route("/doc", c.reply);
        auto const start = cm::Clock::now();
        auto response = client->get(m_ctx, m_server->url("/doc"));
        auto const took = cm::Clock::now() - start;
        // A case with a body expects success; the others expect the header time-out.
        if (c.body) {
            ASSERT_TRUE(response.has_value()) << response.error().text();
            EXPECT_EQ(response->status(), 200);
            EXPECT_EQ(read_all(*response).value_or("?"), c.body);
            continue;
        }
        if (response.has_value()) {
            ADD_FAILURE() << "status " << response->status() << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            continue;
        }
        EXPECT_NE(response.error().text().find("timeout awaiting response headers"), std::string::npos) << response.error().text();
        // The header time-out is classed as a passing connection failure.
        EXPECT_TRUE(cm::is(response.error(), cm::net::err_connection()));
        // The failure must come no sooner than the 500 ms limit and well before any of the
        // servers' long delays.
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 1500ms);
    }
}

TEST_F(NetTest, ConnectTimeoutCoversTheTlsHandshake)
{
    auto silent = cm::test::SilentServer::start();
    ASSERT_TRUE(silent.has_value()) << silent.error().text();
    auto client = quick_client();
    auto start = cm::Clock::now();
    // With the 500 ms connect time-out, the request must fail within 2 s even though the server
    // answers nothing.
    auto response = client->get(m_ctx, silent->origin() + "/api/status");
    ASSERT_FALSE(response.has_value());
    EXPECT_LT(cm::Clock::now() - start, 2s);
}

TEST_F(NetTest, KeptAliveConnectionIsReusedUntilClosedIdle)
{
    m_server->route("/a", Reply::text("um"));
    m_server->route("/b", Reply::text("dois"));
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    // The body of each response is read to its end before the next request, which leaves the
    // connection free to be reused.
    for (char const* target : { "/a", "/b", "/a" }) {
        auto response = client->get(m_ctx, m_server->url(target));
        ASSERT_TRUE(response.has_value()) << response.error().text();
        ASSERT_TRUE(read_all(*response).has_value());
    }
    // Drops the idle kept-alive connection, so the next request must open a new one.
    client->close_idle_connections();
    {
        auto response = client->get(m_ctx, m_server->url("/b"));
        ASSERT_TRUE(response.has_value()) << response.error().text();
        ASSERT_TRUE(read_all(*response).has_value());
    }
    auto reqs = m_server->requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);
    EXPECT_EQ(reqs[2].connection, reqs[0].connection);
    EXPECT_NE(reqs[3].connection, reqs[0].connection);
    // Two connections in all: one for the first three requests and one after the idle close.
    EXPECT_EQ(m_server->connections(), 2u);
}

// An update run keeps up to 64 requests in flight, over as many connections; when they end together
// the client keeps every connection for the requests that follow, instead of a TCP and a TLS handshake
// again for each one past a few.
TEST_F(NetTest, ManyRequestsEndingTogetherKeepTheirConnections)
{
    Reply held = Reply::text("junto");
    // Long enough that every request of a round is in flight at once.
    held.header_delay = 300ms;
    // The 300 ms header delay keeps all 24 requests of a round open at the same time, so each
    // needs its own connection.
    m_server->route("/held", held);
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    constexpr int k_at_once = 24;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> failed = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < k_at_once; ++i) {
            // Captures client and failed by reference; all threads are joined before the count is
            // read.
            threads.emplace_back([&] {
                auto response = client->get(m_ctx, m_server->url("/held"));
                if (!response || !read_all(*response))
                    ++failed;
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failed.load(), 0);
    }
    // Two rounds of 24 requests each.
    EXPECT_EQ(m_server->requests_for("/held").size(), 2u * k_at_once);
    // 24 connections in all means the second round reused every connection of the first, none
    // opened again.
    EXPECT_EQ(m_server->connections(), std::uint64_t { k_at_once });
}

TEST_F(NetTest, ResponseClosedBeforeItsEndLeavesTheClientUsable)
{
    Reply big = Reply::text(binary_body(2 * 1024 * 1024));
    m_server->route("/big", big);
    m_server->route("/small", Reply::text("pequeno"));
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    {
        auto response = client->get(m_ctx, m_server->url("/big"));
        ASSERT_TRUE(response.has_value()) << response.error().text();
        char buf[100];
        // Only the first piece of the 2 MiB body is read, so closing leaves the transfer
        // unfinished.
        ASSERT_TRUE(response->read(buf).has_value());
        response->close();
        EXPECT_FALSE(response->is_open());
    }
    // After the abandoned transfer, the client still serves a fresh request correctly.
    auto response = client->get(m_ctx, m_server->url("/small"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(read_all(*response).value_or("?"), "pequeno");
}

TEST_F(NetTest, OneClientServesSeveralThreadsAtOnce)
{
    constexpr int k_threads = 4;
    constexpr int k_requests = 6;
    for (int t = 0; t < k_threads; ++t) {
        // Each path gets a body of a different size, so a response delivered to the wrong thread
        // fails the comparison.
        Reply r = Reply::text(binary_body(40000 + static_cast<std::size_t>(t)));
        // Even-numbered paths are compressed and odd ones are not, and every body pauses 20 ms
        // after 5000 bytes.
        r.gzip = t % 2 == 0;
        r.stall_after = 5000;
        r.stall = 20ms;
        m_server->route("/t/" + std::to_string(t), r);
    }
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    std::atomic<int> good = 0;
    {
        // The jthreads join when this block ends, before good is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < k_requests; ++i) {
                    auto response = client->get(m_ctx, m_server->url("/t/" + std::to_string(t)));
                    if (!response)
                        continue;
                    auto body = read_all(*response);
                    if (body && *body == binary_body(40000 + static_cast<std::size_t>(t)))
                        ++good;
                }
            });
        }
    }
    // 4 threads × 6 requests = 24 fully matching bodies.
    EXPECT_EQ(good.load(), k_threads * k_requests);
}

// Headers beyond what the client accepts fail the request with words that say so: curl itself calls
// an over-long header line "Out of memory".
TEST_F(NetTest, OversizedResponseHeadersAreNamedAsSuch)
{
    // Builds a reply with count extra headers, each with a value of size letters.
    auto with_header = [](std::size_t count, std::size_t size) {
        Reply r = Reply::text("corpo");
        for (std::size_t i = 0; i < count; ++i)
            r.headers.push_back({ "X-Grande-" + std::to_string(i), std::string(size, 'a') });
        return r;
    };
    // 90 << 10 is 92160 bytes, under the 102400-byte line limit the error names; 150 << 10 is
    // 153600 bytes and 10 << 20 is 10485760 bytes, both over it. The 2000 lines of 500 bytes are
    // each short but fail as too large together.
    struct Case {
        char const* label;
        Reply reply;
        char const* error; // empty: the response is accepted
    } const cases[] = {
        { "one line of 90 KiB", with_header(1, 90 << 10), "" },
        { "one line of 150 KiB", with_header(1, 150 << 10), "response header line longer than the client accepts (102400 bytes)" },
        { "one line of 10 MiB", with_header(1, 10 << 20), "response header line longer than the client accepts (102400 bytes)" },
        { "2000 lines of 500 bytes", with_header(2000, 500), "Too large response headers" },
    };
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_server->route("/cabecalhos", c.reply);
        auto response = client->get(m_ctx, m_server->url("/cabecalhos"));
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(response.has_value()) << response.error().text();
            EXPECT_EQ(read_all(*response).value_or(""), "corpo");
            continue;
        }
        ASSERT_FALSE(response.has_value());
        EXPECT_NE(response.error().text().find(c.error), std::string::npos) << response.error().text();
        // curl's own wording for an over-long line must not reach the caller.
        EXPECT_EQ(response.error().text().find("Out of memory"), std::string::npos) << response.error().text();
    }
    // The client goes on serving requests.
    m_server->route("/depois", Reply::text("ok"));
    auto after = client->get(m_ctx, m_server->url("/depois"));
    ASSERT_TRUE(after.has_value()) << after.error().text();
    EXPECT_EQ(read_all(*after).value_or(""), "ok");
}

// The client undoes gzip itself, a reader's buffer at a time; whatever is not a whole, sound gzip
// body fails the read.
TEST_F(NetTest, ContentCodingsAreDecodedOrRefused)
{
    // Text with a non-ASCII character, a long run of one letter and some binary bytes.
    std::string const text = "conteúdo " + std::string(5000, 'z') + binary_body(3000);
    std::string const packed = cm::test::gzip(text);
    auto coded = [](std::string body, std::string coding) {
        Reply r = Reply::text(std::move(body));
        r.headers.push_back({ "Content-Encoding", std::move(coding) });
        return r;
    };
    Reply chunked = coded(packed, "gzip");
    chunked.chunked = true;
    // The compressed body pauses halfway, so decoding must carry its state across two arrivals.
    chunked.stall_after = packed.size() / 2;
    chunked.stall = 30ms;
    // In the cases, " X-GZIP " passes because the coding name is matched without letter case or
    // surrounding blanks. "gzip, gzip" is refused as unsupported. Cutting 6 bytes leaves a gzip
    // trailer that is incomplete. For the damaged body, only the "gzip: " prefix is required.
    struct Case {
        char const* label;
        Reply reply;
        std::string body;  // what the reader gets when no error is expected
        char const* error; // a part of the read's error, or empty
    } const cases[] = {
        { "gzip", coded(packed, "gzip"), text, "" },
        { "x-gzip in capitals, blanks around", coded(packed, " X-GZIP "), text, "" },
        { "gzip arriving in two pieces", chunked, text, "" },
        { "identity", coded(text, "identity"), text, "" },
        { "another coding", coded(packed, "br"), "", "unsupported content coding \"br\"" },
        { "two codings", coded(cm::test::gzip(packed), "gzip, gzip"), "", "unsupported content coding" },
        { "not gzip at all", coded(text, "gzip"), "", "gzip: incorrect header check" },
        { "cut before its end", coded(packed.substr(0, packed.size() - 6), "gzip"), "", "the gzip body ends before its end" },
        { "bytes after its end", coded(packed + "lixo", "gzip"), "", "gzip: data after the end of the compressed body" },
        { "damaged inside", coded(packed.substr(0, 40) + std::string(40, '\xff') + packed.substr(80), "gzip"), "", "gzip: " },
    };
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_server->route("/codificado", c.reply);
        auto response = client->get(m_ctx, m_server->url("/codificado"));
        // Coding problems show only when the body is read, never on the request itself.
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->status(), 200);
        auto body = read_all(*response);
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(body.has_value()) << body.error().text();
            EXPECT_TRUE(*body == c.body);
        } else {
            ASSERT_FALSE(body.has_value());
            EXPECT_NE(body.error().text().find(c.error), std::string::npos) << body.error().text();
        }
    }
}

// A body that inflates a thousandfold is handed over a buffer at a time, and no read returns more
// than it was asked for.
TEST_F(NetTest, HighlyCompressedBodyArrivesOneBufferAtATime)
{
    // 64 MiB of zero bytes, sent compressed, so very few bytes on the wire inflate into a huge
    // body.
    constexpr std::size_t k_size = 64u << 20;
    Reply bomb = Reply::text(std::string(k_size, '\0'));
    bomb.gzip = true;
    m_server->route("/bomba", bomb);
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    auto response = client->get(m_ctx, m_server->url("/bomba"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    // A 64 KiB buffer, about a thousandth of the inflated size, so the body takes many reads.
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    bool only_zeros = true;
    for (;;) {
        auto n = response->read(buffer);
        ASSERT_TRUE(n.has_value()) << n.error().text();
        if (*n == 0)
            break;
        // No read may return more bytes than the buffer it was given.
        ASSERT_LE(*n, buffer.size());
        // Only the bytes this read returned are checked, not stale bytes left in the buffer.
        only_zeros = only_zeros && std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n), [](char c) { return c == 0; });
        total += *n;
    }
    EXPECT_EQ(total, k_size);
    EXPECT_TRUE(only_zeros);
}

TEST(ProxyEnvironment, UpperCaseWinsAndEmptyCountsAsUnset)
{
    // Every case defines its whole environment through the lookup below, so the real process
    // environment plays no part. Set upper-case names beat lower-case ones, an empty upper-case
    // value falls back to the lower-case one, and HTTP_PROXY is never read for https.
    struct Case {
        char const* label;
        std::map<std::string, std::string> env;
        std::string https_proxy;
        std::string no_proxy;
    } const cases[] = {
        { "nothing set", {}, "", "" },
        { "upper case only", { { "HTTPS_PROXY", "http://p:1" }, { "NO_PROXY", "a.example" } }, "http://p:1", "a.example" },
        { "lower case only", { { "https_proxy", "http://q:2" }, { "no_proxy", "b.example" } }, "http://q:2", "b.example" },
        { "both: upper wins", { { "HTTPS_PROXY", "http://p:1" }, { "https_proxy", "http://q:2" }, { "NO_PROXY", "a" }, { "no_proxy", "b" } }, "http://p:1", "a" },
        { "empty upper falls back", { { "HTTPS_PROXY", "" }, { "https_proxy", "http://q:2" } }, "http://q:2", "" },
        { "HTTP_PROXY is not for https", { { "HTTP_PROXY", "http://h:3" }, { "http_proxy", "http://h:3" } }, "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The lookup returns nullptr for a name the case leaves unset.
        auto env = cm::net::proxy_environment_from([&](char const* name) -> char const* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(env.https_proxy, c.https_proxy);
        EXPECT_EQ(env.no_proxy, c.no_proxy);
    }
}

TEST(ProxyEnvironment, LocalHostAndPlainHttpNeverUseTheProxy)
{
    cm::net::ProxyEnvironment env { .https_proxy = "http://proxy.example:3128", .no_proxy = "interno.example" };
    // An https URL gets the proxy, and its no_proxy list gains the loopback names after the
    // configured ones.
    auto https = cm::net::proxy_for(env, "https://play.cindermark.net/api/status");
    EXPECT_EQ(https.proxy, "http://proxy.example:3128");
    EXPECT_EQ(https.no_proxy, "interno.example,localhost,127.0.0.0/8,::1");
    // The scheme and host are matched in any letter case.
    EXPECT_EQ(cm::net::proxy_for(env, "HTTPS://Play.cindermark.net/").proxy, "http://proxy.example:3128");
    // A plain-http URL gets no proxy at all.
    EXPECT_EQ(cm::net::proxy_for(env, "http://play.cindermark.net/").proxy, "");
    // A lone " * ", blanks trimmed, exempts every host, so no proxy is used.
    EXPECT_EQ(cm::net::proxy_for({ .https_proxy = "http://p:1", .no_proxy = " * " }, "https://x.example/").proxy, "");
    // An empty NO_PROXY still yields the loopback list.
    EXPECT_EQ(cm::net::proxy_for({ .https_proxy = "http://p:1", .no_proxy = "" }, "https://x.example/").no_proxy, "localhost,127.0.0.0/8,::1");
}

}
