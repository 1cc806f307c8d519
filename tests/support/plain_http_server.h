#pragma once

#include "core/error.h"
#include "support/tcp.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cm::test {

// A plain-HTTP (no TLS) server on 127.0.0.1 and an ephemeral port that answers every request with
// "200 OK" and the same body, then closes the connection, and records each request line. It stands
// for a server that would hand out a document in clear text to whoever asks.
class PlainHttpServer {
public:
    static Expected<std::unique_ptr<PlainHttpServer>> start(std::string body);
    ~PlainHttpServer();
    PlainHttpServer(PlainHttpServer const&) = delete;
    PlainHttpServer& operator=(PlainHttpServer const&) = delete;

    std::uint16_t port() const { return m_threads.port(); }
    // "http://127.0.0.1:<port>" followed by `target`, which begins with "/".
    std::string url(std::string_view target) const;
    // Connections accepted so far.
    std::uint64_t connections() const { return m_threads.accepted(); }
    // The request lines received so far ("GET /x HTTP/1.1"), oldest first.
    std::vector<std::string> request_lines() const;

    void stop() { m_threads.stop(); }

private:
    PlainHttpServer() = default;
    void serve(int fd, std::uint64_t number);

    std::string m_body;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_request_lines;
    // Last, so that it stops before the members its threads use go.
    ConnectionThreads m_threads;
};

}
