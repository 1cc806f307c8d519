// A TCP relay on loopback that behaves like a slow, distant link, for benchmarks on machines whose
// kernel has no traffic shaping: every byte that crosses it waits half the round-trip time in each
// direction, and each direction carries at most RATE bits per second, shared by all connections as one
// link would share them. A new connection also pays the TCP handshake's round trip before its first
// bytes reach the server.
//
//   latency_relay --upstream HOST:PORT [--listen-port N] [--rtt-ms MS] [--rate-mbit MBIT] [--window-kib KIB]
//
// It prints the port it listens on (127.0.0.1; 0 picks a free one) on the first line of standard output,
// then relays until SIGTERM or SIGINT, and prints what crossed it on standard error when it stops.
//
// The model: bytes read from one side enter that direction's link in the order they were read; the link
// sends them one after the other at RATE (so they leave at max(now, link free) + size / RATE) and they
// come out at the other side half an RTT after leaving. Each connection keeps at most WINDOW bytes in
// each direction inside the relay: past that the relay stops reading from the sender, whose own TCP
// window then fills, much as an unacknowledged window would stop it on a real link.
//
// Single-threaded: ppoll over a handful of sockets, with timeouts at nanosecond resolution for the next
// delivery. Reads and writes are 16 KiB at most, so the link's pacing is close to the packets' own.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

constexpr std::size_t k_chunk = 16 * 1024;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd { -1 };
};

struct Settings {
    sockaddr_in upstream {};
    std::uint16_t listen_port { 0 };
    Nanos one_way { Nanos(30'000'000) };
    double bytes_per_second { 200e6 / 8 }; // 0: no limit
    std::size_t window { 4u << 20 };
};

// One direction of the link, shared by every connection.
struct Link {
    double bytes_per_second;
    Nanos one_way;
    Clock::time_point free_at {};
    std::uint64_t bytes { 0 };
    // How long the link spent sending, and the span from its first byte to its last: their ratio tells
    // whether a client kept the link busy or left it idle between requests.
    Nanos busy { 0 };
    std::optional<Clock::time_point> first_at {};

    // When `size` bytes read now come out at the far side.
    Clock::time_point carry(std::size_t size, Clock::time_point now)
    {
        Clock::time_point const start = std::max(now, free_at);
        Nanos const serialisation = bytes_per_second > 0
            ? Nanos(static_cast<std::int64_t>(static_cast<double>(size) * 1e9 / bytes_per_second))
            : Nanos(0);
        if (size > 0 && !first_at)
            first_at = start;
        free_at = start + serialisation;
        busy += serialisation;
        bytes += size;
        return free_at + one_way;
    }

    double span_seconds() const { return first_at ? std::chrono::duration<double>(free_at - *first_at).count() : 0.0; }
};

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes; // empty: the sender closed its side
    std::size_t sent { 0 };
};

// One direction of one connection: what was read from `from` and waits to be written to `to`.
struct Flow {
    int from;
    int to;
    Link* link;
    Clock::time_point earliest; // nothing comes out before this (the handshake's round trip)
    std::deque<Chunk> queue;
    std::size_t queued { 0 };
    bool read_closed { false };
    bool write_closed { false };
    bool waiting_to_write { false };
};

struct Connection {
    Fd client;
    Fd server;
    Flow up;
    Flow down;
    bool failed { false };
};

bool set_nonblocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

void set_nodelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads what `flow.from` has, up to the window, and hands it to the link.
void read_side(Flow& flow, std::size_t window, bool& failed)
{
    while (!flow.read_closed && flow.queued < window) {
        std::vector<char> buffer(k_chunk);
        ssize_t const n = ::recv(flow.from, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                failed = true;
            return;
        }
        Clock::time_point const due = std::max(flow.link->carry(static_cast<std::size_t>(n), Clock::now()), flow.earliest);
        if (n == 0) {
            flow.read_closed = true;
            flow.queue.push_back(Chunk { due, {}, 0 });
            return;
        }
        buffer.resize(static_cast<std::size_t>(n));
        flow.queued += buffer.size();
        flow.queue.push_back(Chunk { due, std::move(buffer), 0 });
    }
}

// Writes every chunk whose time has come, until the receiver stops taking bytes.
void write_side(Flow& flow, Clock::time_point now, bool& failed)
{
    flow.waiting_to_write = false;
    while (!flow.queue.empty() && flow.queue.front().due <= now) {
        Chunk& chunk = flow.queue.front();
        if (chunk.bytes.empty()) {
            ::shutdown(flow.to, SHUT_WR);
            flow.write_closed = true;
            flow.queue.pop_front();
            continue;
        }
        ssize_t const n = ::send(flow.to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                flow.waiting_to_write = true;
            else
                failed = true;
            return;
        }
        chunk.sent += static_cast<std::size_t>(n);
        flow.queued -= static_cast<std::size_t>(n);
        if (chunk.sent == chunk.bytes.size())
            flow.queue.pop_front();
    }
}

std::optional<Connection> open_connection(int listener, Settings const& settings, Link& up, Link& down)
{
    Fd client(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client.get() < 0)
        return std::nullopt;
    Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A blocking connect on loopback returns at once; the handshake's round trip is added to the data.
    if (server.get() < 0 || ::connect(server.get(), reinterpret_cast<sockaddr const*>(&settings.upstream), sizeof settings.upstream) != 0 || !set_nonblocking(server.get())) {
        std::fprintf(stderr, "latency_relay: cannot reach the upstream: %s\n", std::strerror(errno));
        return std::nullopt;
    }
    set_nodelay(client.get());
    set_nodelay(server.get());
    Clock::time_point const now = Clock::now();
    Connection c;
    c.up = Flow { client.get(), server.get(), &up, now + 3 * settings.one_way, {}, 0, false, false, false };
    c.down = Flow { server.get(), client.get(), &down, now, {}, 0, false, false, false };
    c.client = std::move(client);
    c.server = std::move(server);
    return c;
}

bool parse_number(std::string_view text, auto& out)
{
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Settings> parse(int argc, char** argv)
{
    Settings s;
    bool have_upstream = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view const flag = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        std::string_view const value = argv[++i];
        double number = 0;
        if (flag == "--upstream") {
            auto const colon = value.rfind(':');
            unsigned port = 0;
            if (colon == std::string_view::npos || !parse_number(value.substr(colon + 1), port) || port == 0 || port > 65535)
                return std::nullopt;
            s.upstream.sin_family = AF_INET;
            s.upstream.sin_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET, std::string(value.substr(0, colon)).c_str(), &s.upstream.sin_addr) != 1)
                return std::nullopt;
            have_upstream = true;
        } else if (flag == "--listen-port") {
            if (!parse_number(value, s.listen_port))
                return std::nullopt;
        } else if (flag == "--rtt-ms" && parse_number(value, number) && number >= 0) {
            s.one_way = Nanos(static_cast<std::int64_t>(number * 1e6 / 2));
        } else if (flag == "--rate-mbit" && parse_number(value, number) && number >= 0) {
            s.bytes_per_second = number * 1e6 / 8;
        } else if (flag == "--window-kib" && parse_number(value, number) && number >= 16) {
            s.window = static_cast<std::size_t>(number * 1024);
        } else {
            return std::nullopt;
        }
    }
    if (!have_upstream)
        return std::nullopt;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    auto const parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "usage: latency_relay --upstream HOST:PORT [--listen-port N] [--rtt-ms MS] [--rate-mbit MBIT (0: no limit)] [--window-kib KIB]\n");
        return 2;
    }
    Settings const settings = *parsed;

    // The stop signals stay blocked except inside ppoll, so none is lost between two waits.
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    static volatile std::sig_atomic_t stopping = 0;
    struct sigaction on_stop { };
    on_stop.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGTERM, &on_stop, nullptr);
    ::sigaction(SIGINT, &on_stop, nullptr);

    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings.listen_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener.get(), 64) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "latency_relay: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    std::fflush(stdout);

    Link up { settings.bytes_per_second, settings.one_way };
    Link down { settings.bytes_per_second, settings.one_way };
    std::vector<std::unique_ptr<Connection>> connections;
    std::uint64_t accepted = 0;
    std::size_t most_at_once = 0;
    std::vector<pollfd> fds;

    while (!stopping) {
        Clock::time_point const now = Clock::now();
        std::optional<Clock::time_point> next_due;
        fds.clear();
        fds.push_back(pollfd { listener.get(), POLLIN, 0 });
        for (auto const& c : connections) {
            short client_events = 0, server_events = 0;
            for (Flow const* flow : { &c->up, &c->down }) {
                short& from_events = flow->from == c->client.get() ? client_events : server_events;
                short& to_events = flow->to == c->client.get() ? client_events : server_events;
                if (!flow->read_closed && flow->queued < settings.window)
                    from_events |= POLLIN;
                if (flow->waiting_to_write)
                    to_events |= POLLOUT;
                else if (!flow->queue.empty())
                    next_due = std::min(next_due.value_or(flow->queue.front().due), flow->queue.front().due);
            }
            // A socket with nothing asked of it stays out of the wait: a hung-up peer would otherwise wake
            // every turn until the last bytes for it are due.
            fds.push_back(pollfd { client_events ? c->client.get() : -1, client_events, 0 });
            fds.push_back(pollfd { server_events ? c->server.get() : -1, server_events, 0 });
        }
        timespec timeout {};
        timespec* wait = nullptr;
        if (next_due) {
            // Bytes that fell due since the last turn make this wait return at once.
            auto const left = std::max<std::int64_t>(0, std::chrono::duration_cast<Nanos>(*next_due - now).count());
            timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
            wait = &timeout;
        }
        if (::ppoll(fds.data(), fds.size(), wait, &wait_mask) < 0 && errno != EINTR) {
            std::fprintf(stderr, "latency_relay: ppoll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            while (auto c = open_connection(listener.get(), settings, up, down)) {
                connections.push_back(std::make_unique<Connection>(std::move(*c)));
                ++accepted;
                most_at_once = std::max(most_at_once, connections.size());
            }
        }
        // Every connection is served on every turn: reads where the socket said so, writes whenever
        // something is due (a write that would block waits for POLLOUT on the next turn). Connections
        // accepted on this turn come after the polled ones and have nothing to read yet.
        std::size_t const polled = (fds.size() - 1) / 2;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = *connections[i];
            short constexpr readable = POLLIN | POLLHUP | POLLERR;
            bool const readable_client = i < polled && (fds[1 + 2 * i].revents & readable);
            bool const readable_server = i < polled && (fds[2 + 2 * i].revents & readable);
            if (readable_client)
                read_side(c.up, settings.window, c.failed);
            if (readable_server)
                read_side(c.down, settings.window, c.failed);
            Clock::time_point const after = Clock::now();
            write_side(c.up, after, c.failed);
            write_side(c.down, after, c.failed);
        }
        std::erase_if(connections, [](auto const& c) { return c->failed || (c->up.write_closed && c->down.write_closed); });
    }
    std::fprintf(stderr, "latency_relay: %llu connections, %llu bytes up, %llu bytes down; at most %zu connections at once; down link busy %.2f s of %.2f s\n",
        static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(up.bytes), static_cast<unsigned long long>(down.bytes), most_at_once,
        std::chrono::duration<double>(down.busy).count(), down.span_seconds());
    return 0;
}
