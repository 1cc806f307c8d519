/*
 * A scripted HTTPS/1.1 test server. start() obtains a certificate from the test CA (or from a
 * given issuer) and builds an OpenSSL context pinned to a single TLS version. It then runs serve()
 * on each accepted connection. Routes map an exact request target to either a shared fixed Reply
 * or a handler called per request, and every parsed request is logged before routing. serve()
 * applies single byte ranges, gzip, chunking and each Reply's fault settings (delays, a mid-body
 * stall, a truncated send, a reset). m_mutex guards the routes, the request log and m_stopping,
 * and stop() wakes every sleep.
 */
#include "support/https_server.h"

#include "support/tcp.h"
#include "support/test_ca.h"

#include "core/format.h"
#include "core/text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace cm::test {

namespace {

bool equal_nocase(std::string_view a, std::string_view b)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

char const* reason(int status)
{
    // The phrase is cosmetic. Any status not listed still gets a well-formed status line with
    // "Status" as its text.
    switch (status) {
    case 100:
        return "Continue";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 206:
        return "Partial Content";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 416:
        return "Requested Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}

std::optional<std::string> Request::header(std::string_view name) const
{
    // The first header whose name matches, ignoring case, wins. Later duplicates are never
    // returned.
    for (auto const& [n, v] : headers) {
        if (equal_nocase(n, name))
            return v;
    }
    return std::nullopt;
}

Reply Reply::text(std::string body, int status)
{
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::redirect(std::string location, int status)
{
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Reply Reply::file(std::string body, std::string_view etag_seed)
{
    // A file reply accepts ranges and carries the seed in quotes as its ETag, plus a fixed
    // Last-Modified, so If-Range tests can quote exact validator strings.
    Reply r = text(std::move(body));
    r.ranges = true;
    r.etag = "\"" + std::string(etag_seed) + "\"";
    r.last_modified = "Thu, 17 Dec 2026 06:00:00 GMT";
    return r;
}

std::string gzip(std::string_view data)
{
    z_stream zs {};
    // 16 added to the window bits asks zlib for the gzip wrapper.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the output for the worst case, so the single Z_FINISH call can finish the
    // stream; total_out then trims the unused tail.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct HttpsServer::Tls {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};

Expected<std::unique_ptr<HttpsServer>> HttpsServer::start(ServerOptions options)
{
    TestCa const* ca = TRY(trust_test_ca());
    ServerIdentity id = TRY((options.issuer ? options.issuer : ca)->issue(options.names));

    std::unique_ptr<HttpsServer> server(new HttpsServer);
    server->m_tls = std::make_unique<Tls>();
    server->m_tls->ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = server->m_tls->ctx.get();
    if (!ctx)
        return fail("SSL_CTX_new failed");
    // Setting minimum and maximum to the same version makes the handshake fail for a client that
    // cannot use it. Any value other than Tls13 means TLS 1.2.
    int const version = options.tls == TlsVersions::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    if (SSL_CTX_use_certificate(ctx, id.certificate.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1)
        return fail("loading the server's certificate failed");

    // The raw pointer stays valid because the destructor stops the pool before the server is
    // destroyed.
    TRY(server->m_threads.start([s = server.get()](int fd, std::uint64_t number) { s->serve(fd, number); }, true));
    return server;
}

HttpsServer::~HttpsServer() { stop(); }

std::string HttpsServer::origin() const { return format("https://localhost:%d", port()); }

std::string HttpsServer::url(std::string_view target) const { return origin() + std::string(target); }

void HttpsServer::route(std::string target, Reply reply)
{
    // A fixed reply is stored once as const and shared. Connections already holding it keep their
    // copy even if the route is replaced or removed meanwhile.
    auto fixed = std::make_shared<Reply const>(std::move(reply));
    std::lock_guard lock(m_mutex);
    m_routes[std::move(target)] = Route { std::move(fixed), {} };
}

void HttpsServer::route(std::string target, Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_routes[std::move(target)] = Route { nullptr, std::move(handler) };
}

void HttpsServer::remove_route(std::string const& target)
{
    std::lock_guard lock(m_mutex);
    m_routes.erase(target);
}

std::vector<Request> HttpsServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<Request> HttpsServer::requests_for(std::string_view target) const
{
    std::vector<Request> out;
    std::lock_guard lock(m_mutex);
    // The target is matched exactly, including any query string.
    std::copy_if(m_requests.begin(), m_requests.end(), std::back_inserter(out), [&](Request const& r) { return r.target == target; });
    return out;
}

std::uint64_t HttpsServer::connections() const { return m_threads.accepted(); }

std::size_t HttpsServer::open_connections() const { return m_threads.open(); }

void HttpsServer::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Delays in progress end at once, and the connections' blocked reads and writes as they are shut
    // down.
    m_stop_cv.notify_all();
    // m_stopping is set under the lock before the notify, so a sleeper cannot check the flag and
    // then miss the wake-up.
    m_threads.stop();
}

bool HttpsServer::sleep(std::chrono::milliseconds d)
{
    std::unique_lock lock(m_mutex);
    // Returns true when the full delay passed, and false as soon as stop() has been called.
    return !m_stop_cv.wait_for(lock, d, [this] { return m_stopping; });
}

namespace {

// Reads one request head ("...\r\n\r\n") into `head`, keeping what follows in `pending`. False when the
// peer closed the connection or the read failed.
bool read_head(SSL* ssl, std::string& pending, std::string& head)
{
    while (true) {
        if (auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
            // The head keeps the CRLF of its last header line, so every line parse_head reads ends
            // in CRLF. Bytes after the blank line stay in pending for a pipelined request. More
            // than 64 KiB without a blank line ends the connection.
            head = pending.substr(0, end + 2);
            pending.erase(0, end + 4);
            return true;
        }
        if (pending.size() > 64 * 1024)
            return false;
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

Request parse_head(std::string const& head, std::uint64_t connection)
{
    Request req;
    req.connection = connection;
    std::size_t pos = head.find("\r\n");
    std::string_view line(head.data(), pos);
    auto sp1 = line.find(' ');
    // The target lies between the first and second spaces. If there is no second space, it runs to
    // the end of the line.
    auto sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
    if (sp1 != std::string_view::npos) {
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
    }
    pos += 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        std::string_view h(head.data() + pos, end - pos);
        pos = end + 2;
        auto colon = h.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = h.substr(colon + 1);
        // Optional whitespace is trimmed from both ends of the value. A line without a colon is
        // skipped.
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    return req;
}

// The single byte range that nginx would serve for `req` from a reply: "bytes=A-", "bytes=A-B" or
// "bytes=-N", clipped to the body; {-1, -1} for 416 (malformed after "bytes=", B below A, a range
// that starts at or after the end, "-0"); nothing for the whole body (no range, another unit, several
// ranges, or an If-Range that does not match).
std::optional<std::pair<std::int64_t, std::int64_t>> range_of(Request const& req, Reply const& reply)
{
    // Ranges apply only to a 200 reply with ranges on and no gzip. Syntax is checked before
    // If-Range, so a malformed range gives 416 even when the validator would not match. Example
    // for a 10-byte body: "bytes=2-5" gives 2..5, "bytes=-3" gives 7..9, "bytes=-20" gives 0..9,
    // "bytes=8-100" gives 8..9, and "bytes=10-" gives 416.
    if (!reply.ranges || reply.status != 200 || reply.gzip)
        return std::nullopt;
    auto const range = req.header("Range");
    if (!range || !range->starts_with("bytes="))
        return std::nullopt;
    std::string_view const byte_range = std::string_view(*range).substr(6);
    auto const dash = byte_range.find('-');
    // Capping at 18 digits keeps every value below the int64 limit, so stoll cannot overflow.
    auto digits = [](std::string_view d) { return !d.empty() && d.size() <= 18 && std::all_of(d.begin(), d.end(), is_ascii_digit); };
    if (byte_range.find(',') != std::string_view::npos)
        return std::nullopt;
    if (dash == std::string_view::npos)
        return std::pair<std::int64_t, std::int64_t> { -1, -1 };
    std::string_view const a = byte_range.substr(0, dash);
    std::string_view const b = byte_range.substr(dash + 1);
    std::pair<std::int64_t, std::int64_t> const unsatisfiable { -1, -1 };
    if ((!a.empty() && !digits(a)) || (!b.empty() && !digits(b)) || (a.empty() && b.empty()))
        return unsatisfiable;
    if (auto const if_range = req.header("If-Range")) {
        // A value ending in a quote is treated as an entity tag and compared with the ETag.
        // Anything else is compared with Last-Modified as an exact string.
        bool const is_etag = if_range->size() >= 2 && if_range->back() == '"';
        auto const& validator = is_etag ? reply.etag : reply.last_modified;
        if (!validator || *validator != *if_range)
            return std::nullopt;
    }
    auto const length = static_cast<std::int64_t>(reply.body.size());
    std::int64_t first, last;
    if (a.empty()) {
        std::int64_t const suffix = static_cast<std::int64_t>(std::stoll(std::string(b)));
        if (suffix == 0)
            return unsatisfiable;
        first = std::max<std::int64_t>(0, length - suffix);
        last = length - 1;
    } else {
        first = static_cast<std::int64_t>(std::stoll(std::string(a)));
        last = b.empty() ? length - 1 : std::min<std::int64_t>(length - 1, std::stoll(std::string(b)));
        if (!b.empty() && std::stoll(std::string(b)) < first)
            return unsatisfiable;
    }
    // With an empty body every range ends here as 416, because first is at least 0 and the length
    // is 0.
    if (first >= length)
        return unsatisfiable;
    return std::pair { first, last };
}

bool write_all(SSL* ssl, std::string_view data)
{
    while (!data.empty()) {
        // Each SSL_write takes at most 1 MiB, keeping the length within its int parameter.
        int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}

void HttpsServer::serve(int fd, std::uint64_t number)
{
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(m_tls->ctx.get()));
    // If SSL_new, SSL_set_fd or the handshake fails, keep stays false. The loop is then skipped
    // and no close_notify is sent.
    bool keep = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
    std::string pending;
    while (keep) {
        std::string head;
        if (!read_head(ssl.get(), pending, head))
            break;
        Request req = parse_head(head, number);
        Route route;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(req);
            if (auto it = m_routes.find(req.target); it != m_routes.end())
                route = it->second;
        }
        std::shared_ptr<Reply const> reply = route.fixed;
        if (!reply)
            reply = std::make_shared<Reply const>(route.handler ? route.handler(req) : Reply::text("not found", 404));
        auto const range = range_of(req, *reply);
        // As nginx: validators on the file's answers but not on its 416 error page, Accept-Ranges
        // only on the whole body.
        HeaderList validators;
        // Validators are sent with the whole body or with a 206. A 416 gets none, and
        // Accept-Ranges appears only when no range was applied.
        if (!range || range->first >= 0) {
            if (reply->etag)
                validators.emplace_back("ETag", *reply->etag);
            if (reply->last_modified)
                validators.emplace_back("Last-Modified", *reply->last_modified);
        }
        if (reply->ranges && !range)
            validators.emplace_back("Accept-Ranges", "bytes");
        if (range) {
            // The faults apply to the part that is sent, as they would to a whole body.
            auto part = std::make_shared<Reply>(*reply);
            std::size_t const length = reply->body.size();
            if (range->first < 0) {
                part->status = 416;
                part->body.clear();
                part->headers.emplace_back("Content-Range", format("bytes */%d", length));
            } else {
                part->status = 206;
                part->body = reply->body.substr(static_cast<std::size_t>(range->first), static_cast<std::size_t>(range->second - range->first + 1));
                part->headers.emplace_back("Content-Range", format("bytes %d-%d/%d", range->first, range->second, length));
            }
            reply = std::move(part);
        }
        auto const conn = req.header("Connection");
        // The client asking for close is honoured after this reply.
        bool const client_closes = conn && equal_nocase(*conn, "close");

        std::string compressed = reply->gzip ? gzip(reply->body) : std::string();
        std::string_view const body = reply->gzip ? std::string_view(compressed) : std::string_view(reply->body);
        // The stall offset is clipped to the encoded body, so a larger stall_after lands at its
        // end.
        std::size_t const split = std::min(reply->stall_after, body.size());

        // The body on the wire as pieces that point into `body`, with the stall between the two parts.
        std::vector<std::string> framing;
        // add_chunk runs at most twice, so this reserve prevents reallocation. Reallocation could
        // move short strings and leave the views in pieces dangling.
        framing.reserve(4);
        std::vector<std::string_view> pieces;
        auto add_chunk = [&](std::string_view data) {
            if (data.empty())
                return;
            char size[32];
            // Chunk sizes are hexadecimal; a 300-byte chunk starts with "12c\r\n".
            std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            pieces.push_back(framing.emplace_back(size));
            pieces.push_back(data);
            pieces.push_back("\r\n");
        };
        std::size_t stall_at = 0;
        if (reply->chunked) {
            add_chunk(body.substr(0, split));
            // In chunked mode the stall point is the first chunk's full wire size. With split 5
            // that is 3 + 5 + 2 = 10, so the stall falls just before the second chunk's size line.
            for (auto p : pieces)
                stall_at += p.size();
            add_chunk(body.substr(split));
            pieces.push_back("0\r\n\r\n");
        } else {
            pieces = { body.substr(0, split), body.substr(split) };
            stall_at = split;
        }
        std::size_t wire_size = 0;
        for (auto p : pieces)
            wire_size += p.size();

        std::string out = format("HTTP/1.1 %d %s\r\n", reply->status, reason(reply->status));
        for (auto const& [n, v] : validators)
            out += n + ": " + v + "\r\n";
        for (auto const& [n, v] : reply->headers)
            out += n + ": " + v + "\r\n";
        if (reply->gzip)
            out += "Content-Encoding: gzip\r\n";
        if (reply->chunked)
            out += "Transfer-Encoding: chunked\r\n";
        else
            out += format("Content-Length: %d\r\n", reply->content_length.value_or(body.size()));
        // A truncated send, or a declared Content-Length that differs from the body, leaves the
        // client unable to frame the next response, so the connection is closed.
        bool const cut = reply->send_only < wire_size || (reply->content_length && *reply->content_length != body.size());
        bool const close_after = reply->close || client_closes || cut;
        if (close_after)
            out += "Connection: close\r\n";
        out += "\r\n";

        bool interim_sent = true;
        // Each 1xx interim response is written after its own delay. A stop during a delay or a
        // failed write ends the connection.
        for (auto const& interim : reply->interim) {
            interim_sent = (interim.delay.count() == 0 || sleep(interim.delay))
                && write_all(ssl.get(), format("HTTP/1.1 %d %s\r\n\r\n", interim.status, reason(interim.status)));
            if (!interim_sent)
                break;
        }
        if (!interim_sent)
            break;
        if (reply->header_delay.count() > 0 && !sleep(reply->header_delay))
            break;
        if (!write_all(ssl.get(), out))
            break;
        std::size_t const limit = std::min(reply->send_only, wire_size);
        std::size_t sent = 0;
        bool ok = true;
        // Pieces are trimmed so that no more than limit bytes go out. The stall fires only when
        // its offset lies inside a non-empty piece. Example: a 10-byte plain body with split 4
        // sends 4 bytes, then at the second piece before is 0, so it sleeps and then sends the
        // remaining 6.
        for (std::string_view piece : pieces) {
            piece = piece.substr(0, std::min(piece.size(), limit - sent));
            if (sent <= stall_at && stall_at < sent + piece.size()) {
                std::size_t before = stall_at - sent;
                ok = write_all(ssl.get(), piece.substr(0, before)) && (reply->stall.count() == 0 || sleep(reply->stall));
                sent += before;
                piece.remove_prefix(before);
            }
            ok = ok && write_all(ssl.get(), piece);
            sent += piece.size();
            if (!ok || sent >= limit)
                break;
        }
        if (!ok)
            break;
        if (cut && reply->reset) {
            // A zero linger turns the close into a reset, with no TLS close_notify before it.
            linger hard { 1, 0 };
            // keep is cleared below, which skips SSL_shutdown after the loop.
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            keep = false;
            break;
        }
        if (close_after)
            break;
    }
    // The close_notify is sent whenever the handshake succeeded and the connection was not reset,
    // whichever way the loop ended.
    if (ssl && keep)
        SSL_shutdown(ssl.get());
    ssl.reset();
    // Clears this thread's OpenSSL error queue so that errors from this connection's failed reads
    // or writes are not left queued on the thread.
    ERR_clear_error();
    m_threads.finished(number);
    close(fd);
}

}
