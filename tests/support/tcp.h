#pragma once

#include "core/error.h"

#include <cstdint>
#include <string>

namespace cm::test {

// A listening TCP socket on 127.0.0.1 and an ephemeral port. Returns the descriptor; `port` gets the
// port.
Expected<int> listen_loopback(std::uint16_t& port);

// A TCP connection to 127.0.0.1:`port`.
Expected<int> connect_loopback(std::uint16_t port);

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
