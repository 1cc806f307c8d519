#pragma once

#include "core/error.h"
#include "support/tcp.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cm::test {

// A forward proxy for HTTPS on 127.0.0.1 and an ephemeral port: it answers "CONNECT host:port" by
// opening a tunnel to 127.0.0.1:port, whatever the host is, and records every target it was asked
// for. So a test can name a server by a host name that resolves nowhere: the request only arrives
// when it went through the proxy.
class ConnectProxy {
public:
    static Expected<std::unique_ptr<ConnectProxy>> start();
    ~ConnectProxy();
    ConnectProxy(ConnectProxy const&) = delete;
    ConnectProxy& operator=(ConnectProxy const&) = delete;

    std::uint16_t port() const { return m_threads.port(); }
    // "http://127.0.0.1:<port>", the form HTTPS_PROXY takes.
    std::string url() const;
    // The "host:port" of every CONNECT received, oldest first.
    std::vector<std::string> targets() const;

    void stop();

private:
    ConnectProxy() = default;
    void tunnel(int client, std::uint64_t number);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    // Last, so that it stops before the members its threads use go.
    ConnectionThreads m_threads;
};

}
