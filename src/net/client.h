#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace cm::net {

struct Header {
    std::string name;
    std::string value;
};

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
    // fails, even when decoded bytes are still held. Blocks until at least one byte is in.
    Expected<std::size_t> read(std::span<char> buffer) { return m_impl->read(buffer); }

    void close() { m_impl.reset(); }
    bool is_open() const { return m_impl != nullptr; }

private:
    std::unique_ptr<Impl> m_impl;
};

struct ClientSettings {
    // Every time-out is off when empty.
    std::optional<std::chrono::milliseconds> connect_timeout; // connection and TLS handshake
    std::optional<std::chrono::milliseconds> header_timeout;  // end of the request to the response headers
    std::optional<std::chrono::milliseconds> overall_timeout; // the whole request, body included
    bool follow_redirects = true;
    long max_redirects = 10;
};

// The updater's client: 10 s to connect and shake hands, 20 s for the response headers, no overall
// limit, redirects followed (at most 10).
ClientSettings updater_client_settings();

// The server probe's client: 3 s for everything, redirects never followed.
ClientSettings probe_client_settings();

// An HTTPS client. Every client speaks HTTP/1.1 only, requires TLS 1.3 or later with the system's
// trusted roots and host-name verification, takes its proxy from the environment (HTTPS_PROXY or
// https_proxy, NO_PROXY or no_proxy; never for the local host), asks for gzip and decodes it, and keeps
// connections alive for reuse. A client may be used from several threads at once.
class Client {
public:
    virtual ~Client() = default;

    // Sends a GET for `url` bound to `ctx`, with one optional extra header (sent again on every
    // redirect that is followed), and returns once the final response's headers are in. Any status is
    // a response; errors are for requests that got none (bad URL, unsupported scheme, name lookup,
    // connection, TLS, a time-out, too many redirects). Error texts begin with `Get "<url>": ` and carry
    // curl's message. When `ctx` ends, the request or a later read fails within a few tens of
    // milliseconds, with an error that wraps the context's (so `is(err, err_canceled())` or
    // `is(err, err_deadline_exceeded())` holds).
    virtual Expected<Response> get(Context const& ctx, std::string const& url, std::optional<Header> header = {}) = 0;

    // Closes the kept-alive connections that no request is using.
    virtual void close_idle_connections() = 0;
};

std::shared_ptr<Client> make_client(ClientSettings const& settings);

}
