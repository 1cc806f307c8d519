#pragma once

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cm::test {

// A listening TCP socket on 127.0.0.1 and an ephemeral port. Returns the descriptor; `port` gets the
// port.
Expected<int> listen_loopback(std::uint16_t& port);

// A TCP connection to 127.0.0.1:`port`.
Expected<int> connect_loopback(std::uint16_t port);

// Accepts TCP connections on 127.0.0.1 and an ephemeral port and serves each on a thread of its own,
// until stop(). The test servers are built on it.
class ConnectionThreads {
public:
    // Runs on the connection's own thread; `number` counts the accepted connections from 1. It owns
    // `fd`, and calls finished(number) before it closes it.
    using Serve = std::function<void(int fd, std::uint64_t number)>;

    ConnectionThreads() = default;
    // Stops, and closes the listener.
    ~ConnectionThreads();
    ConnectionThreads(ConnectionThreads const&) = delete;
    ConnectionThreads& operator=(ConnectionThreads const&) = delete;

    // Listens and starts accepting. With `no_delay`, heads and small pieces go out on each connection
    // at once instead of waiting for the peer's acknowledgement (TCP_NODELAY).
    Status start(Serve serve, bool no_delay);

    std::uint16_t port() const { return m_port; }
    // Connections accepted so far.
    std::uint64_t accepted() const;
    // Connections whose thread has not yet called finished().
    std::size_t open() const;
    // Another descriptor of connection `number`, such as the far end of a tunnel, for stop() to shut
    // down with it.
    void also(std::uint64_t number, int fd);
    // Connection `number` is done with its descriptors; its thread closes them after this.
    void finished(std::uint64_t number);

    // Stops accepting, shuts every open connection down (waking its blocked reads and writes) and
    // waits for every thread. Called again, it does nothing.
    void stop();

private:
    void accept_loop();

    Serve m_serve;
    bool m_no_delay = false;
    int m_listen_fd = -1;
    int m_wake_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::uint64_t m_accepted = 0;
    std::map<std::uint64_t, std::vector<int>> m_open;
    std::vector<std::thread> m_workers;
};

// A server that accepts TCP connections (the kernel completes them into its backlog) and never says a
// word: a TLS handshake with it stalls until the client gives up.
class SilentServer {
public:
    static Expected<SilentServer> start();
    SilentServer(SilentServer&& other) noexcept;
    SilentServer& operator=(SilentServer&&) = delete;
    ~SilentServer();

    std::uint16_t port() const { return m_port; }
    // "https://localhost:<port>"
    std::string origin() const;

private:
    SilentServer(int fd, std::uint16_t port)
        : m_fd(fd)
        , m_port(port)
    {
    }
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}
