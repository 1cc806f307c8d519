/*
 * Tests the HTTPS test server from outside by running the curl tool, which trusts the test CA
 * through the file that trust_test_ca wrote, and then inspecting the raw bytes it receives. The
 * first test rewrites one route for each case and checks how each Reply option appears on the
 * wire. The second checks the request log, connection counting, header lookup and a delayed head.
 * The third checks byte ranges and If-Range on a file reply. fetch_raw and body_of split every
 * answer at its first blank line.
 */
#include "support/https_server.h"
#include "support/test_ca.h"

#include "core/context.h"
#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace std::chrono_literals;
using cm::test::HttpsServer;
using cm::test::Reply;

// The server's bytes as the curl tool shows them without decoding anything: the response head, a
// blank line, then the body exactly as sent (chunk framing and gzip included).
std::string fetch_raw(std::string const& url, std::string const& extra_args = "")
{
    // --raw keeps chunk framing and compression undecoded, -i puts the head into the output, and
    // --http1.1 fixes the framing to HTTP/1.1. stderr is discarded, so a failure shows up only as
    // an empty or short reply. extra_args is inserted unquoted, which lets a caller pass several
    // -H options at once.
    std::string cmd = cm::format("curl -sS --http1.1 --raw -i --cacert '%s' %s '%s' 2>/dev/null", cm::test::test_ca_file(), extra_args, url);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        // The loop reads until fread returns 0 at the end of the output. If popen fails, out stays
        // empty.
        while (std::size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string body_of(std::string const& raw)
{
    auto end = raw.find("\r\n\r\n");
    // The body starts after the first CRLF CRLF. Text with no blank line yields an empty body.
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

TEST(TestServer, WireFormsOfTheFaults)
{
    auto server = HttpsServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    auto& s = **server;

    Reply gz = Reply::text("conteudo comprimido");
    gz.gzip = true;
    Reply chunked = Reply::text("hello");
    chunked.chunked = true;
    // The copy keeps the chunked framing and adds a stall after 2 bytes. The expected body shows
    // that the stall splits "hello" into a 2-byte chunk and a 3-byte chunk.
    Reply chunked_split = chunked;
    chunked_split.stall_after = 2;
    Reply longer = Reply::text("abc");
    // The head announces 10 bytes but only the 3 of "abc" are sent. The expected head shows that
    // the server then marks the connection to close.
    longer.content_length = 10;
    Reply cut = Reply::text("hello");
    // Only the first 2 of the 5 body bytes are sent, "he", while Content-Length still says 5.
    cut.send_only = 2;

    struct Case {
        char const* label;
        Reply reply;
        std::vector<std::string> head_has;
        std::string body;
    } const cases[] = {
        { "plain", Reply::text("ola"), { "HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n" }, "ola" },
        { "gzip", gz, { "Content-Encoding: gzip\r\n" }, cm::test::gzip("conteudo comprimido") },
        { "chunked", chunked, { "Transfer-Encoding: chunked\r\n" }, "5\r\nhello\r\n0\r\n\r\n" },
        { "chunked with a stall point", chunked_split, {}, "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n" },
        { "announced length larger than the body", longer, { "Content-Length: 10\r\n", "Connection: close\r\n" }, "abc" },
        { "body cut short", cut, { "Content-Length: 5\r\n", "Connection: close\r\n" }, "he" },
        { "redirect", Reply::redirect("/outro", 307), { "HTTP/1.1 307 ", "Location: /outro\r\n" }, "" },
    };
    // Each case replaces the /x route before fetching, so one server answers every case in turn.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        s.route("/x", c.reply);
        std::string raw = fetch_raw(s.url("/x"));
        for (auto const& h : c.head_has)
            EXPECT_NE(raw.find(h), std::string::npos) << h << " in " << raw;
        EXPECT_TRUE(body_of(raw) == c.body) << raw;
    }

    // A path with no route gets a 404 whose body is "not found".
    std::string missing = fetch_raw(s.url("/nao-existe"));
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 ")) << missing;
    EXPECT_EQ(body_of(missing), "not found");
}

TEST(TestServer, RecordsRequestsAndDelaysHeaders)
{
    auto server = HttpsServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    auto& s = **server;
    Reply late = Reply::text("tarde");
    late.header_delay = 400ms;
    s.route("/late", late);
    // The handler echoes the X-Teste header, or "-" when it is missing. The request sends it as
    // x-teste, so header lookup ignores letter case.
    s.route("/echo", cm::test::Handler([](cm::test::Request const& r) { return Reply::text(r.header("X-Teste").value_or("-")); }));

    auto start = cm::Clock::now();
    // The query string makes the target differ from the route /late, so no route matches and the
    // answer is "not found". The request is still logged.
    EXPECT_EQ(body_of(fetch_raw(s.url("/late?q=1"))), "not found");
    EXPECT_EQ(body_of(fetch_raw(s.url("/late"), "-H 'Cache-Control: no-cache'")), "tarde");
    // Only the second fetch matched /late, so the time elapsed covers at least its 400 ms delay.
    EXPECT_GE(cm::Clock::now() - start, 400ms);
    EXPECT_EQ(body_of(fetch_raw(s.url("/echo"), "-H 'x-teste: valor'")), "valor");

    auto reqs = s.requests();
    // Three requests are expected: /late?q=1, /late and /echo, in the order they were sent.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/late?q=1");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].header("cache-control").value_or(""), "no-cache");
    EXPECT_FALSE(reqs[0].header("Cache-Control").has_value());
    // requests_for matches the whole target, so /late?q=1 is not counted.
    EXPECT_EQ(s.requests_for("/late").size(), 1u);
    // Each run of the tool is a connection of its own.
    EXPECT_EQ(s.connections(), 3u);
    EXPECT_NE(reqs[0].connection, reqs[1].connection);
}

// The answers of nginx 1.22 (Debian 12) with deploy/nginx/ for the same requests, checked by hand
// against scripts/lib/nginx.sh; several ranges in one header are the one form served differently (nginx
// sends a multipart body, this server the whole file).
TEST(TestServer, ByteRangesAsNginxServesAStaticFile)
{
    auto server = HttpsServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    Reply file = Reply::file("0123456789", "e1");
    (*server)->route("/f", file);
    // The file reply fills in last_modified. The same date is expected in the header and also used
    // as an If-Range value that matches.
    std::string const date = *file.last_modified;
    struct Case {
        char const* label;
        std::string headers; // curl -H arguments
        char const* status_line;
        char const* content_range; // empty: none
        char const* body;
    };
    Case const cases[] = {
        { "no range", "", "HTTP/1.1 200 OK", "", "0123456789" },
        { "open range", "-H 'Range: bytes=4-'", "HTTP/1.1 206 Partial Content", "bytes 4-9/10", "456789" },
        { "closed range", "-H 'Range: bytes=2-3'", "HTTP/1.1 206 Partial Content", "bytes 2-3/10", "23" },
        { "range past the end is clipped", "-H 'Range: bytes=8-20'", "HTTP/1.1 206 Partial Content", "bytes 8-9/10", "89" },
        { "suffix", "-H 'Range: bytes=-3'", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "789" },
        { "starts at the end", "-H 'Range: bytes=10-'", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */10", "" },
        { "end before the start", "-H 'Range: bytes=5-2'", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */10", "" },
        { "empty suffix", "-H 'Range: bytes=-0'", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */10", "" },
        { "malformed range", "-H 'Range: bytes=x-'", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */10", "" },
        { "another unit", "-H 'Range: items=1-'", "HTTP/1.1 200 OK", "", "0123456789" },
        { "If-Range with the ETag", "-H 'Range: bytes=4-' -H 'If-Range: \"e1\"'", "HTTP/1.1 206 Partial Content", "bytes 4-9/10", "456789" },
        { "If-Range with another ETag", "-H 'Range: bytes=4-' -H 'If-Range: \"e2\"'", "HTTP/1.1 200 OK", "", "0123456789" },
        { "If-Range with the date", "-H 'Range: bytes=4-' -H 'If-Range: " + date + "'", "HTTP/1.1 206 Partial Content", "bytes 4-9/10", "456789" },
        { "If-Range with another date", "-H 'Range: bytes=4-' -H 'If-Range: Wed, 16 Dec 2026 06:00:00 GMT'", "HTTP/1.1 200 OK", "", "0123456789" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const raw = fetch_raw((*server)->url("/f"), c.headers);
        EXPECT_TRUE(raw.starts_with(std::string(c.status_line) + "\r\n")) << raw;
        // ETag and Last-Modified are expected on every answer except 416. Accept-Ranges is
        // expected only on a full 200 answer.
        bool const whole = std::string_view(c.status_line).ends_with("200 OK");
        bool const unsatisfiable = std::string_view(c.status_line).find(" 416 ") != std::string_view::npos;
        EXPECT_EQ(raw.find("ETag: \"e1\"\r\n") != std::string::npos, !unsatisfiable) << raw;
        EXPECT_EQ(raw.find("Last-Modified: " + date + "\r\n") != std::string::npos, !unsatisfiable) << raw;
        EXPECT_EQ(raw.find("Accept-Ranges: bytes\r\n") != std::string::npos, whole) << raw;
        // When no Content-Range is expected, the test checks that no Content-Range header appears
        // at all. Otherwise it checks for that exact header line.
        std::string const content_range = std::string_view(c.content_range).empty() ? "" : std::string("Content-Range: ") + c.content_range + "\r\n";
        EXPECT_EQ(raw.find(content_range.empty() ? "Content-Range:" : content_range) != std::string::npos, !content_range.empty()) << raw;
        // A 416 and every answer without a range have exactly the bodies listed. A 206 carries
        // only the requested slice, for example bytes 8-20 of a 10-byte file clipped to "89".
        EXPECT_EQ(body_of(raw), c.body);
    }
}

}
