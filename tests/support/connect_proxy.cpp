/*
 * Implements the test forward proxy. start() runs tunnel() for each accepted connection on a
 * ConnectionThreads pool. tunnel() reads the request head, records any CONNECT target under
 * m_mutex, and, when the target ends in a numeric port, dials that port on loopback and relays
 * bytes until either side closes. Otherwise, or if the dial fails, it answers 502. targets()
 * copies the recorded list under the same mutex. tunnel() itself closes both sockets after
 * reporting the connection finished to the pool.
 */
#include "support/connect_proxy.h"

#include "support/tcp.h"

#include "core/format.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace cm::test {

Expected<std::unique_ptr<ConnectProxy>> ConnectProxy::start()
{
    std::unique_ptr<ConnectProxy> proxy(new ConnectProxy);
    // The raw pointer captured by the lambda stays valid because the destructor stops the pool
    // before the proxy's members are destroyed.
    TRY(proxy->m_threads.start([p = proxy.get()](int fd, std::uint64_t number) { p->tunnel(fd, number); }, false));
    return proxy;
}

ConnectProxy::~ConnectProxy() { stop(); }

std::string ConnectProxy::url() const { return format("http://127.0.0.1:%d", m_threads.port()); }

std::vector<std::string> ConnectProxy::targets() const
{
    std::lock_guard lock(m_mutex);
    return m_targets;
}

void ConnectProxy::stop() { m_threads.stop(); }

namespace {

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the whole test process.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b)
{
    char buf[16384];
    while (true) {
        // The wait has no timeout. A hang-up or error also sets revents, and the following recv
        // then returns 0 or -1, which ends the relay.
        pollfd fds[2] = { { a, POLLIN, 0 }, { b, POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n))))
                return;
        }
    }
}

}

void ConnectProxy::tunnel(int client, std::uint64_t number)
{
    int upstream = -1;
    std::string head;
    char buf[4096];
    // Reading stops at the blank line, at end of stream, or once 16 KiB have arrived. A partial
    // head still goes through parsing below.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // "CONNECT host:port HTTP/1.1"
    std::string_view line(head.data(), std::min(head.find("\r\n"), head.size()));
    std::string target;
    if (line.starts_with("CONNECT ")) {
        line.remove_prefix(8);
        target = std::string(line.substr(0, line.find(' ')));
    }
    // rfind takes the last colon, so "[::1]:443" still yields port 443. A port above 65535 or an
    // empty port makes from_chars fail, leaving parsed false.
    auto colon = target.rfind(':');
    std::uint16_t port = 0;
    bool parsed = colon != std::string::npos
        && std::from_chars(target.data() + colon + 1, target.data() + target.size(), port).ec == std::errc();
    // Any non-empty target is recorded, even one whose port cannot be parsed, so a test can see
    // malformed requests too.
    if (!target.empty()) {
        std::lock_guard lock(m_mutex);
        m_targets.push_back(target);
    }
    if (parsed) {
        if (auto fd = connect_loopback(port)) {
            upstream = *fd;
            m_threads.also(number, upstream);
        }
    }
    if (upstream >= 0 && send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n"))
        relay(client, upstream);
    else
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    m_threads.finished(number);
    if (upstream >= 0)
        close(upstream);
    close(client);
}

}
