#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cm::net {

class Flow;

struct Header {
    std::string name;
    std::string value;
};

// A transfer whose body brings fewer than `min_bytes` within any `window` has stalled. The window
// runs only while the reader waits for data: time in which the client held the transfer back because
// its buffer was full does not count against the server.
struct StallLimit {
    std::chrono::milliseconds window;
    std::int64_t min_bytes = 0;
};

// What one request asks for beyond its URL.
struct RequestOptions {
    std::vector<Header> headers; // extra request headers, sent again on every redirect that is followed
    std::optional<StallLimit> stall;
    // Off: no Accept-Encoding header, and the body arrives exactly as the server sends it. A byte
    // range only means something for the stored representation, so ranged requests turn this off.
    bool accept_gzip = true;
};

// The transfer failed in a way that a later attempt may not: the connection was refused, reset or
// dropped, the name did not resolve, the TLS session broke, a time-out of the client passed. Errors of
// the client wrap it, so `is(err, err_connection())` tells them from refusals such as a certificate
// that does not verify.
Error const& err_connection();

// The body stalled (see StallLimit). Errors of a stalled read wrap both this and err_connection().
Error const& err_stalled();

// A response whose body is read in pieces, pulled into the caller's buffer. The body is closed when
// the Response is destroyed or `close` is called, whichever comes first; the connection then goes
// back to the client's pool when it can be reused.
class Response {
public:
    class Impl {
    public:
        virtual ~Impl() = default;
        virtual int status() const = 0;
        virtual Expected<std::size_t> read(std::span<char> buffer) = 0;
        virtual std::optional<std::string> header(std::string_view name) const = 0;
    };

    explicit Response(std::unique_ptr<Impl> impl)
        : m_impl(std::move(impl))
    {
    }
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;

    // The status code of the final response (after any redirects the client followed).
    int status() const { return m_impl->status(); }

    // Reads up to buffer.size() bytes of the decoded body into `buffer`. Returns the number of bytes
    // read, 0 only at the end of the body (or for an empty buffer), or an error (the transfer failed,
    // the body ended before its announced length, a time-out of the client passed, or the request's
    // context ended). Bound to the context the request was made with: once it has ended, every read
    // fails, even when decoded bytes are still held. Blocks until at least one byte is in. Under the
    // client's flow, waits while the rate cap holds bytes back; once the flow is paused, hands over
    // what it already holds and then fails with err_paused().
    Expected<std::size_t> read(std::span<char> buffer) { return m_impl->read(buffer); }

    // The first header of the final response with that name (letter case ignored), its value without
    // the blanks around it; nothing when the response has none.
    std::optional<std::string> header(std::string_view name) const { return m_impl->header(name); }

    void close() { m_impl.reset(); }
    bool is_open() const { return m_impl != nullptr; }

private:
    std::unique_ptr<Impl> m_impl;
};

struct ClientSettings {
    // Every time-out is off when empty.
    std::optional<std::chrono::milliseconds> connect_timeout; // connection and TLS handshake
    // From the end of the request to the final response's headers: interim (1xx) responses do not
    // restart it; a followed redirect's request starts it afresh.
    std::optional<std::chrono::milliseconds> header_timeout;
    std::optional<std::chrono::milliseconds> overall_timeout; // the whole request, body included
    bool follow_redirects = true;
    long max_redirects = 10;
    // The rate cap and pause switch that every request of the client obeys (see net/flow.h); none
    // when empty.
    std::shared_ptr<Flow> flow;
};

// The updater's client: 10 s to connect and shake hands, 20 s for the response headers, no overall
// limit, redirects followed (at most 10).
ClientSettings updater_client_settings();

// The server probe's client: 3 s for everything, redirects never followed.
ClientSettings probe_client_settings();

// An HTTPS client. Every client requests https URLs only, at the origin as after a redirect (a redirect
// elsewhere fails with `Get "<url>": redirecionamento recusado para <target>`), speaks HTTP/1.1 only,
// requires TLS 1.3 or later with the system's trusted roots and host-name verification, takes its proxy
// from the environment (HTTPS_PROXY or https_proxy, NO_PROXY or no_proxy; never for the local host),
// asks for gzip and decodes it, and keeps connections alive for reuse. Its sockets are never inherited
// by child processes, so a connection it lets go closes whatever the process started meanwhile. A
// client may be used from several threads at once.
class Client {
public:
    virtual ~Client() = default;

    // Sends a GET for `url` bound to `ctx`, with the request's options, and returns once the final
    // response's headers are in. Any status is a response; errors are for requests that got none (bad URL, unsupported scheme, name lookup,
    // connection, TLS, a time-out, too many redirects). Error texts begin with `Get "<url>": ` and carry
    // curl's message. When `ctx` ends, the request or a later read fails within a few tens of
    // milliseconds, with an error that wraps the context's (so `is(err, err_canceled())` or
    // `is(err, err_deadline_exceeded())` holds). While the client's flow is paused, the request waits
    // for the resume before it goes out; a pause before the headers are in fails it with err_paused().
    virtual Expected<Response> get(Context const& ctx, std::string const& url, RequestOptions const& options) = 0;

    // The same with at most one extra header and the other options at their defaults.
    Expected<Response> get(Context const& ctx, std::string const& url, std::optional<Header> header = {})
    {
        RequestOptions options;
        if (header)
            options.headers.push_back(std::move(*header));
        return get(ctx, url, options);
    }

    // Closes the kept-alive connections that no request is using.
    virtual void close_idle_connections() = 0;
};

std::shared_ptr<Client> make_client(ClientSettings const& settings);

}
