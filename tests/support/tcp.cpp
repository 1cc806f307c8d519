/*
 * Loopback TCP plumbing for the test servers. ConnectionThreads listens on an ephemeral port and
 * runs an acceptor thread that polls the listener and an eventfd; each accepted socket gets a
 * number from 1 and a worker thread, and m_open tracks its descriptors until the worker calls
 * finished. stop sets m_stopping, shuts those descriptors down, signals the eventfd and joins the
 * acceptor and then the workers. SilentServer only holds a listening socket and never accepts.
 */
#include "support/tcp.h"

#include "core/format.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace cm::test {

namespace {

// Reads errno when called, so callers build the error before close() can change it.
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
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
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

Status ConnectionThreads::start(Serve serve, bool no_delay)
{
    // A peer that hangs up mid-body must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    m_serve = std::move(serve);
    m_no_delay = no_delay;
    m_listen_fd = TRY(listen_loopback(m_port));
    m_wake_fd = eventfd(0, EFD_CLOEXEC);
    if (m_wake_fd < 0)
        return fail("eventfd failed");
    m_acceptor = std::thread([this] { accept_loop(); });
    return {};
}

ConnectionThreads::~ConnectionThreads()
{
    stop();
    if (m_listen_fd >= 0)
        close(m_listen_fd);
    if (m_wake_fd >= 0)
        close(m_wake_fd);
}

std::uint64_t ConnectionThreads::accepted() const
{
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

std::size_t ConnectionThreads::open() const
{
    std::lock_guard lock(m_mutex);
    return m_open.size();
}

void ConnectionThreads::also(std::uint64_t number, int fd)
{
    std::lock_guard lock(m_mutex);
    m_open[number].push_back(fd);
}

void ConnectionThreads::finished(std::uint64_t number)
{
    std::lock_guard lock(m_mutex);
    m_open.erase(number);
}

void ConnectionThreads::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Shut down rather than closed: the workers still own these descriptors, and shutdown
        // wakes their blocked recv and send.
        for (auto const& [number, fds] : m_open) {
            for (int fd : fds)
                shutdown(fd, SHUT_RDWR);
        }
    }
    if (m_wake_fd >= 0) {
        std::uint64_t one = 1;
        // Wakes the acceptor's poll, which otherwise waits without a timeout.
        [[maybe_unused]] auto n = write(m_wake_fd, &one, sizeof one);
    }
    if (m_acceptor.joinable())
        m_acceptor.join();
    // Workers are taken out under the lock but joined outside it, because each worker's finished()
    // takes m_mutex too.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& t : workers)
        t.join();
}

void ConnectionThreads::accept_loop()
{
    while (true) {
        pollfd fds[2] = { { m_listen_fd, POLLIN, 0 }, { m_wake_fd, POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // Any event on the eventfd, an error included, ends the loop.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (m_no_delay) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        std::lock_guard lock(m_mutex);
        // Checked under the same lock that stop() sets the flag with, so no worker is added once
        // stop has begun shutting connections down.
        if (m_stopping) {
            close(fd);
            return;
        }
        std::uint64_t number = ++m_accepted;
        // Registered before the thread starts so that stop() can shut it down; the worker's
        // finished() erases the entry.
        m_open[number] = { fd };
        m_workers.emplace_back([this, fd, number] { m_serve(fd, number); });
    }
}

Expected<SilentServer> SilentServer::start()
{
    std::uint16_t port = 0;
    int fd = TRY(listen_loopback(port));
    return SilentServer(fd, port);
}

// The moved-from object gets -1, so its destructor closes nothing.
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
