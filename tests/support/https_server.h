#pragma once

#include "core/error.h"
#include "support/tcp.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cm::test {

class TestCa;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Request {
    std::string method;
    std::string target; // path and query, exactly as sent
    HeaderList headers; // in the order sent, names as sent
    // The connection it came on: 1 for the server's first accepted connection, 2 for the next, and so
    // on. Two requests with the same number went over one kept-alive connection.
    std::uint64_t connection = 0;

    // The first header of that name (letter case ignored), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server answers, with the faults it can inject. The defaults give a plain "200 OK" whose
// Content-Length matches the body, on a connection that stays open for the next request.
struct Reply {
    static constexpr std::size_t k_all = std::numeric_limits<std::size_t>::max();

    int status = 200;
    std::string body;     // the exact bytes served (before gzip, when `gzip` is set)
    HeaderList headers;   // extra headers, e.g. {"Location", "/elsewhere"}
    bool gzip = false;    // send the body gzip-compressed with "Content-Encoding: gzip"
    bool chunked = false; // "Transfer-Encoding: chunked" instead of Content-Length

    // Interim responses ("HTTP/1.1 100 Continue" and the like, with no headers) sent before the final
    // one, each after its own wait.
    struct Interim {
        int status = 100;
        std::chrono::milliseconds delay { 0 };
    };
    std::vector<Interim> interim;

    std::chrono::milliseconds header_delay { 0 }; // wait before sending the final response's head
    // After this many bytes of the body as sent (compressed, when `gzip` is set; for a chunked body the
    // bytes before the stall form one chunk and the rest another)…
    std::size_t stall_after = k_all;
    std::chrono::milliseconds stall { 0 }; // …wait this long before sending the rest

    // Announce this Content-Length instead of the body's true length; the connection is closed after
    // the body, so a larger value is a body that ends early.
    std::optional<std::uint64_t> content_length;
    // Send only this many bytes of the body as it goes on the wire (chunk framing included), then close
    // the connection.
    std::size_t send_only = k_all;
    // Close the connection after this response ("Connection: close").
    bool close = false;
    // When the body is cut by `send_only`, end the connection with a TCP reset instead of an orderly
    // close, as a crashed server or a dropped NAT mapping does.
    bool reset = false;

    // Byte ranges as nginx serves a static file. With `ranges` set, a 200 reply answers a single
    // range ("Range: bytes=A-", "bytes=A-B", "bytes=-N") with "206 Partial Content",
    // "Content-Range: bytes A-B/<length>" and those bytes, or with "416" and
    // "Content-Range: bytes */<length>" when A is not below the length; an "If-Range" that ends in a
    // double quote must equal `etag`, any other must equal `last_modified`, or the whole body goes out
    // with 200. Malformed ranges are ignored; several ranges in one header (which nginx answers with a
    // multipart body) are ignored too. The validators are sent as "ETag" and "Last-Modified" when set.
    bool ranges = false;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;

    static Reply text(std::string body, int status = 200);
    static Reply redirect(std::string location, int status = 302);
    // A static file as nginx serves it: byte ranges on, a strong ETag made from `etag_seed` and a fixed
    // Last-Modified date.
    static Reply file(std::string body, std::string_view etag_seed);
};

// `data` with gzip content coding, as the server sends a body whose Reply has `gzip` set.
std::string gzip(std::string_view data);

using Handler = std::function<Reply(Request const&)>;

enum class TlsVersions {
    Tls13,    // TLS 1.3 only
    OnlyTls12 // TLS 1.2 only: a server that a TLS 1.3 client must refuse
};

struct ServerOptions {
    TlsVersions tls = TlsVersions::Tls13;
    // The names and addresses in the server's certificate.
    std::vector<std::string> names = { "localhost", "127.0.0.1", "::1" };
    // The CA that issues the server's certificate; nothing means the process's trusted test CA. Another
    // CA (TestCa::create) makes a server that clients must refuse.
    TestCa const* issuer = nullptr;
};

// An HTTPS/1.1 server inside the test process, on 127.0.0.1 and an ephemeral port, with a certificate
// issued by the process's test CA (see test_ca.h; `start` makes clients trust it through
// SSL_CERT_FILE). It serves fixed replies or handlers by exact request target (unrouted targets get
// 404 "not found"), records every request, and keeps connections alive. Every member is safe to call
// from any thread while the server runs; routes may change between requests.
//
//     auto server = TRY(HttpsServer::start());
//     server->route("/api/status", Reply::text(R"({"online":true})"));
//     client->get(ctx, server->url("/api/status"));
//     EXPECT_EQ(server->requests().size(), 1u);
class HttpsServer {
public:
    static Expected<std::unique_ptr<HttpsServer>> start(ServerOptions options = {});
    ~HttpsServer();
    HttpsServer(HttpsServer const&) = delete;
    HttpsServer& operator=(HttpsServer const&) = delete;

    std::uint16_t port() const { return m_threads.port(); }
    // "https://localhost:<port>"
    std::string origin() const;
    // The origin followed by `target`, which begins with "/".
    std::string url(std::string_view target) const;

    void route(std::string target, Reply reply);
    void route(std::string target, Handler handler);
    void remove_route(std::string const& target);

    // Every request received so far, oldest first.
    std::vector<Request> requests() const;
    // Those whose target is `target`.
    std::vector<Request> requests_for(std::string_view target) const;
    // Connections accepted so far (whether or not their TLS handshake succeeded).
    std::uint64_t connections() const;
    // Connections open at this moment (the client may have closed one that the server has not yet
    // noticed for a few milliseconds).
    std::size_t open_connections() const;

    // Closes the listener and every connection and waits for the server's threads. Called by the
    // destructor; delays in progress are cut short.
    void stop();

private:
    struct Tls;
    HttpsServer() = default;
    void serve(int fd, std::uint64_t number);
    bool sleep(std::chrono::milliseconds d);

    std::unique_ptr<Tls> m_tls;

    mutable std::mutex m_mutex;
    std::condition_variable m_stop_cv;
    bool m_stopping = false;
    // A fixed reply is shared rather than copied per request, so large bodies cost nothing to serve.
    struct Route {
        std::shared_ptr<Reply const> fixed;
        Handler handler;
    };
    std::map<std::string, Route, std::less<>> m_routes;
    std::vector<Request> m_requests;
    // Last, so that it stops before the members its threads use go.
    ConnectionThreads m_threads;
};

// Compresses `data` into the gzip format.
std::string gzip(std::string_view data);

}
