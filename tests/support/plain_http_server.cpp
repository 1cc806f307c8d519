/*
 * Serves each connection once: reads the request head, records its first line under m_mutex,
 * answers with the fixed body and closes. One worker thread runs serve for each accepted socket,
 * while request_lines hands readers a copy of the list.
 */
#include "support/plain_http_server.h"

#include "core/format.h"

#include <sys/socket.h>
#include <unistd.h>

namespace cm::test {

Expected<std::unique_ptr<PlainHttpServer>> PlainHttpServer::start(std::string body)
{
    std::unique_ptr<PlainHttpServer> server(new PlainHttpServer);
    server->m_body = std::move(body);
    TRY(server->m_threads.start([s = server.get()](int fd, std::uint64_t number) { s->serve(fd, number); }, true));
    return server;
}

PlainHttpServer::~PlainHttpServer() { stop(); }

std::string PlainHttpServer::url(std::string_view target) const { return format("http://127.0.0.1:%d%s", port(), target); }

std::vector<std::string> PlainHttpServer::request_lines() const
{
    std::lock_guard lock(m_mutex);
    return m_request_lines;
}

void PlainHttpServer::serve(int fd, std::uint64_t number)
{
    std::string head;
    char buf[4096];
    // Stops at the blank line that ends the head, at 16384 bytes, or when recv reports a close or
    // an error.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // A head with no line end, such as after an empty read, is neither recorded nor answered; the
    // socket is just closed.
    if (auto end = head.find("\r\n"); end != std::string::npos) {
        {
            std::lock_guard lock(m_mutex);
            m_request_lines.push_back(head.substr(0, end));
        }
        std::string const reply = format("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", m_body.size()) + m_body;
        std::string_view rest = reply;
        while (!rest.empty()) {
            ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Released before close, so stop() never shuts down a descriptor number that the kernel has
    // already reused.
    m_threads.finished(number);
    close(fd);
}

}
