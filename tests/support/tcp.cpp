#include "support/tcp.h"

#include "core/format.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace cm::test {

namespace {

Error sys_error(std::string_view what) { return errorf("%s: %s", what, std::string_view(std::strerror(errno))); }

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}

Expected<int> listen_loopback(std::uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(sys_error("socket"));
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        Error err = sys_error("listening on 127.0.0.1");
        close(fd);
        return fail(err);
    }
    port = ntohs(addr.sin_port);
    return fd;
}

Expected<int> connect_loopback(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(sys_error("socket"));
    sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Error err = sys_error(format("connecting to 127.0.0.1:%d", port));
        close(fd);
        return fail(err);
    }
    return fd;
}

Expected<SilentServer> SilentServer::start()
{
    std::uint16_t port = 0;
    int fd = TRY(listen_loopback(port));
    return SilentServer(fd, port);
}

SilentServer::SilentServer(SilentServer&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_port(other.m_port)
{
}

SilentServer::~SilentServer()
{
    if (m_fd >= 0)
        close(m_fd);
}

std::string SilentServer::origin() const { return format("https://localhost:%d", m_port); }

}
