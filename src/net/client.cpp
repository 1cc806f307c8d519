#include "net/client.h"
#include "net/curl_option.h"
#include "net/flow.h"
#include "net/gunzip.h"
#include "net/proxy.h"
#include "net/socket.h"
#include "net/trust.h"

#include "core/format.h"
#include "core/free_with.h"
#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

namespace cm::net {

using namespace std::chrono_literals;

ClientSettings updater_client_settings()
{
    return ClientSettings {
        .connect_timeout = 10s,
        .header_timeout = 20s,
        .overall_timeout = std::nullopt,
        .follow_redirects = true,
        .max_redirects = 10,
        .flow = nullptr,
    };
}

Error const& err_connection()
{
    static Error const e("connection failed");
    return e;
}

Error const& err_stalled()
{
    static Error const e = Error::wrapping("no data from the server", err_connection());
    return e;
}

ClientSettings probe_client_settings()
{
    return ClientSettings {
        .connect_timeout = std::nullopt,
        .header_timeout = std::nullopt,
        .overall_timeout = 3s,
        .follow_redirects = false,
        .max_redirects = 0,
        .flow = nullptr,
    };
}

namespace {

// How long one wait for socket activity lasts at most; the context and the header time-out are
// checked between waits, so this bounds how late an ended context is noticed.
constexpr int k_poll_ms = 50;

// Body bytes, as they came (still gzip-compressed, when they are), kept ahead of the reader before
// the transfer is paused: one reader's buffer. More would not make a transfer faster, since the
// socket's own buffer holds what the network brings while the reader is busy, but a run with many
// transfers in flight would hold it many times over.
constexpr std::size_t k_buffer_limit = 64 * 1024;

// Idle handle pairs kept per client; more are closed when they come back. As many as an update run
// keeps requests in flight at most (update::Limits::parallel_transfers): a run whose requests end
// together would otherwise close connections that its next requests open again, each at the cost of
// a TCP and a TLS handshake, round trips that a distant link makes long.
constexpr std::size_t k_idle_limit = 64;

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Failures that say nothing about the request itself: the network or the server's side of it broke,
// and the same request may well succeed a moment later.
bool is_connection_failure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// The scheme, host and port of a URL, used to hand a request the handles that last spoke to the same
// server, whose connection is then likely still alive.
std::string origin_of(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    auto host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

// An easy handle and the multi handle that drives it. Connections stay in the multi handle's cache
// after a transfer ends, so reusing the pair reuses a kept-alive connection to the same server.
class Slot {
public:
    Slot()
        : m_multi(curl_multi_init())
        , m_easy(curl_easy_init())
    {
    }
    ~Slot()
    {
        // The order curl asks for: the easy handle is already out of the multi handle (Transfer sees
        // to it), easy handles go first, the multi handle and its cached connections last.
        if (m_easy)
            curl_easy_cleanup(m_easy);
        if (m_multi)
            curl_multi_cleanup(m_multi);
    }
    Slot(Slot const&) = delete;
    Slot& operator=(Slot const&) = delete;

    bool valid() const { return m_multi && m_easy; }
    CURLM* multi() const { return m_multi; }
    CURL* easy() const { return m_easy; }

    std::string origin;

private:
    CURLM* m_multi;
    CURL* m_easy;
};

class Pool {
public:
    std::unique_ptr<Slot> take(std::string const& origin)
    {
        {
            std::lock_guard lock(m_mutex);
            // The most recently returned pair for the same server first.
            for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
                if ((*it)->origin == origin) {
                    auto slot = std::move(*it);
                    m_idle.erase(std::next(it).base());
                    return slot;
                }
            }
            if (!m_idle.empty()) {
                auto slot = std::move(m_idle.back());
                m_idle.pop_back();
                return slot;
            }
        }
        return std::make_unique<Slot>();
    }

    void give_back(std::unique_ptr<Slot> slot)
    {
        std::unique_ptr<Slot> dropped;
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(slot));
        if (m_idle.size() > k_idle_limit) {
            dropped = std::move(m_idle.front());
            m_idle.erase(m_idle.begin());
        }
    }

    void close_idle()
    {
        std::vector<std::unique_ptr<Slot>> idle;
        {
            std::lock_guard lock(m_mutex);
            idle.swap(m_idle);
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Slot>> m_idle;
};

// One request from its start to the end of its body. It lives on the heap and never moves, because
// curl's callbacks hold its address.
class Transfer final : public Response::Impl {
public:
    Transfer(std::shared_ptr<Pool> pool, ClientSettings const& settings, Context ctx, std::string url, RequestOptions options)
        : m_pool(std::move(pool))
        , m_settings(settings)
        , m_ctx(std::move(ctx))
        , m_url(std::move(url))
        , m_options(std::move(options))
        , m_flow(m_settings.flow.get())
    {
    }

    ~Transfer() override
    {
        if (!m_slot || !m_slot->valid())
            return;
        if (m_added)
            curl_multi_remove_handle(m_slot->multi(), m_slot->easy());
        // Removing an unfinished transfer makes curl close its connection rather than reuse it.
        curl_easy_reset(m_slot->easy());
        m_pool->give_back(std::move(m_slot));
    }

    Status start()
    {
        m_slot = m_pool->take(origin_of(m_url));
        if (!m_slot->valid())
            return fail(errorf("Get %q: cannot create a transfer handle", m_url));
        m_slot->origin = origin_of(m_url);
        CURL* easy = m_slot->easy();

        // The client asks for gzip and undoes it itself (see read_gzip); curl hands over the body as it
        // came, since its own decoding keeps whatever inflates while the transfer is paused.
        std::vector<Header> headers = m_options.headers;
        if (m_options.accept_gzip)
            headers.insert(headers.begin(), Header { "Accept-Encoding", "gzip" });
        for (auto const& header : headers) {
            std::string line = header.name + ": " + header.value;
            curl_slist* list = curl_slist_append(m_headers.get(), line.c_str());
            if (!list)
                return fail(errorf("Get %q: out of memory", m_url));
            (void)m_headers.release();
            m_headers.reset(list);
        }

        m_error[0] = '\0';
        if (auto configured = configure(easy); !configured)
            return fail(errorf("Get %q: %w", m_url, configured.error()));

        if (CURLMcode mc = curl_multi_add_handle(m_slot->multi(), easy); mc != CURLM_OK)
            return fail(errorf("Get %q: %s", m_url, curl_multi_strerror(mc)));
        m_added = true;

        // Drive the transfer until the final response's headers are in, or it fails.
        while (true) {
            if (auto err = m_ctx.err())
                return fail(errorf("Get %q: %w", m_url, *err));
            if (m_flow && m_flow->paused())
                return fail(errorf("Get %q: %w", m_url, err_paused()));
            TRY(perform());
            if (m_done) {
                // A failure after the final headers belongs to the body: the reader gets what arrived
                // and then the error.
                if (m_result != CURLE_OK && !m_final_headers)
                    return fail(transfer_error());
                break;
            }
            if (m_final_headers)
                break;
            TRY(check_header_timeout());
            TRY(wait());
        }
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        m_status = static_cast<int>(code);
        // Without an Accept-Encoding of ours the body is passed on exactly as the server sent it.
        if (m_options.accept_gzip) {
            m_coding_name = header("Content-Encoding").value_or("");
            m_coding = coding_of(m_coding_name);
            if (m_coding == Coding::Gzip)
                m_gunzip = std::make_unique<Gunzip>();
        }
        return {};
    }

    // Every option of a request, each one checked: a refused TLS, protocol or verification option
    // fails the request instead of letting it go out weaker.
    Status configure(CURL* easy)
    {
        TRY(set_option(easy, CURLOPT_URL, m_url.c_str()));
        TRY(set_option(easy, CURLOPT_HTTPGET, 1L));
        TRY(set_option(easy, CURLOPT_NOSIGNAL, 1L));
        TRY(set_option(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(m_error)));
        // HTTPS only, at the origin and after every redirect: a redirect to plain HTTP (or to any other
        // scheme) fails the request before a connection is made, and transfer_error names it.
        TRY(set_option(easy, CURLOPT_PROTOCOLS_STR, "https"));
        TRY(set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
        TRY(set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
        TRY(set_option(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3)));
        TRY(set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L));
        TRY(set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L));
        TRY(use_system_roots(easy));
        TRY(use_private_sockets(easy));
        TRY(set_option(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
        if (m_headers)
            TRY(set_option(easy, CURLOPT_HTTPHEADER, m_headers.get()));

        ProxyChoice proxy = proxy_for(proxy_environment(), m_url);
        // An explicit empty proxy also keeps curl from reading the environment on its own.
        TRY(set_option(easy, CURLOPT_PROXY, proxy.proxy.c_str()));
        if (!proxy.proxy.empty())
            TRY(set_option(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
        TRY(set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));

        if (m_settings.connect_timeout)
            TRY(set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connect_timeout->count())));
        if (m_settings.overall_timeout)
            TRY(set_option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m_settings.overall_timeout->count())));
        TRY(set_option(easy, CURLOPT_FOLLOWLOCATION, m_settings.follow_redirects ? 1L : 0L));
        TRY(set_option(easy, CURLOPT_MAXREDIRS, m_settings.max_redirects));

        TRY(set_option(easy, CURLOPT_WRITEFUNCTION, &on_body));
        TRY(set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(this)));
        TRY(set_option(easy, CURLOPT_HEADERFUNCTION, &on_header));
        TRY(set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(this)));
        TRY(set_option(easy, CURLOPT_PREREQFUNCTION, &on_request));
        TRY(set_option(easy, CURLOPT_PREREQDATA, static_cast<void*>(this)));
        return {};
    }

    int status() const override { return m_status; }

    Expected<std::size_t> read(std::span<char> buffer) override
    {
        if (m_coding == Coding::Unsupported)
            return fail(errorf("Get %q: unsupported content coding %q", m_url, m_coding_name));
        if (m_coding == Coding::Gzip)
            return read_gzip(buffer);
        while (true) {
            // An ended context fails the read even when bytes are already buffered: the caller asked
            // for the work to stop.
            if (auto err = m_ctx.err())
                return fail(errorf("Get %q: reading the body: %w", m_url, *err));
            // Bytes already taken from the network are handed over even when paused: what a pause
            // costs is only what was on its way.
            if (std::size_t n = take_buffered(buffer); n > 0 || buffer.empty())
                return n;
            if (m_flow && m_flow->paused())
                return fail(errorf("Get %q: reading the body: %w", m_url, err_paused()));
            if (m_done) {
                if (m_result != CURLE_OK)
                    return fail(transfer_error());
                return 0;
            }
            TRY(receive());
        }
    }

    std::size_t buffered() const { return m_buffer.size() - m_buffer_pos; }

    std::size_t take_buffered(std::span<char> out)
    {
        std::size_t n = std::min(out.size(), buffered());
        std::memcpy(out.data(), m_buffer.data() + m_buffer_pos, n);
        consume(n);
        return n;
    }

    void consume(std::size_t n)
    {
        m_buffer_pos += n;
        if (m_buffer_pos == m_buffer.size()) {
            m_buffer.clear();
            m_buffer_pos = 0;
        } else if (m_buffer_pos > k_buffer_limit / 2) {
            m_buffer.erase(0, m_buffer_pos);
            m_buffer_pos = 0;
        }
    }

    std::optional<std::string> header(std::string_view name) const override
    {
        for (auto const& h : m_response_headers) {
            if (equals_ignoring_ascii_case(h.name, name))
                return h.value;
        }
        return std::nullopt;
    }

private:
    enum class Coding { Identity,
        Gzip,
        Unsupported };

    static Coding coding_of(std::string_view value)
    {
        if (value.empty() || equals_ignoring_ascii_case(value, "identity"))
            return Coding::Identity;
        if (equals_ignoring_ascii_case(value, "gzip") || equals_ignoring_ascii_case(value, "x-gzip"))
            return Coding::Gzip;
        return Coding::Unsupported;
    }

    // Waits for more of the body from the network: unpauses the transfer, or drives it until bytes
    // arrive or it ends.
    Status receive()
    {
        if (m_flow) {
            auto waited = m_flow->await_tokens(m_ctx);
            if (!waited)
                return fail(errorf("Get %q: reading the body: %w", m_url, waited.error()));
            // The cap, not the server, held the transfer back: the stall window starts afresh.
            if (*waited)
                m_stall_samples.clear();
        }
        if (m_paused)
            TRY(resume());
        if (buffered() > 0)
            return {};
        TRY(perform());
        // Paused by on_body for want of tokens: the next turn waits for them.
        if (buffered() == 0 && !m_done && !m_paused) {
            TRY(check_stall());
            TRY(wait());
        }
        return {};
    }

    // The body as gzip took it in, inflated into the reader's buffer. What is held is the compressed
    // bytes (at most k_buffer_limit of them), never more than one reader's buffer of inflated ones.
    Expected<std::size_t> read_gzip(std::span<char> buffer)
    {
        while (true) {
            if (auto err = m_ctx.err())
                return fail(errorf("Get %q: reading the body: %w", m_url, *err));
            if (buffer.empty())
                return 0;
            if (buffered() > 0 || m_gunzip->finished()) {
                std::string_view in(m_buffer.data() + m_buffer_pos, buffered());
                std::size_t const before = in.size();
                auto n = m_gunzip->decode(in, buffer);
                if (!n)
                    return fail(errorf("Get %q: %w", m_url, n.error()));
                consume(before - in.size());
                if (*n > 0)
                    return n;
                // zlib takes some input whenever it has input and room for output.
                if (before > 0 && before == in.size())
                    return fail(errorf("Get %q: gzip: the decoder made no progress", m_url));
            }
            if (m_done && buffered() == 0) {
                if (m_result != CURLE_OK)
                    return fail(transfer_error());
                if (m_gunzip->finished())
                    return 0;
                return fail(errorf("Get %q: the gzip body ends before its end", m_url));
            }
            if (buffered() == 0)
                TRY(receive());
        }
    }

    Status resume()
    {
        m_paused = false;
        // The server was not the one holding the transfer back: the stall window starts afresh.
        m_stall_samples.clear();
        // Unpausing may hand over the held-back data at once, through on_body.
        if (CURLcode rc = curl_easy_pause(m_slot->easy(), CURLPAUSE_CONT); rc != CURLE_OK)
            return fail(errorf("Get %q: %s", m_url, curl_easy_strerror(rc)));
        return {};
    }

    Status perform()
    {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(m_slot->multi(), &running); mc != CURLM_OK)
            return fail(errorf("Get %q: %s", m_url, curl_multi_strerror(mc)));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_slot->multi(), &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_slot->easy()) {
                m_done = true;
                m_result = msg->data.result;
            }
        }
        return {};
    }

    Status wait()
    {
        if (CURLMcode mc = curl_multi_poll(m_slot->multi(), nullptr, 0, k_poll_ms, nullptr); mc != CURLM_OK)
            return fail(errorf("Get %q: %s", m_url, curl_multi_strerror(mc)));
        return {};
    }

    Status check_header_timeout()
    {
        if (!m_settings.header_timeout || !m_request_sent)
            return {};
        if (Clock::now() - *m_request_sent > *m_settings.header_timeout)
            return fail(Error::wrapping(format("Get %q: timeout awaiting response headers", m_url), err_connection()));
        return {};
    }

    // Records when the body's bytes came in and fails once a whole window has passed with fewer than
    // the limit's bytes. The samples are (time, bytes received by then); the oldest one kept is the
    // newest that lies a window or more in the past, so the bytes since it are at least those of the
    // last window, and a stall is never reported early. Samples are spaced by a small part of the
    // window, which bounds their number and how late a stall is reported.
    Status check_stall()
    {
        if (!m_options.stall || !m_final_headers)
            return {};
        auto const now = Clock::now();
        auto const window = std::chrono::duration_cast<Clock::duration>(m_options.stall->window);
        if (m_stall_samples.empty() || (m_stall_samples.back().bytes != m_received && now - m_stall_samples.back().at >= window / 32))
            m_stall_samples.push_back(StallSample { now, m_received });
        while (m_stall_samples.size() >= 2 && m_stall_samples[1].at <= now - window)
            m_stall_samples.pop_front();
        auto const& oldest = m_stall_samples.front();
        if (oldest.at <= now - window && m_received - oldest.bytes < m_options.stall->min_bytes)
            return fail(Error::wrapping(format("Get %q: fewer than %d bytes in %d ms", m_url, m_options.stall->min_bytes,
                                            static_cast<std::int64_t>(m_options.stall->window.count())),
                err_stalled()));
        return {};
    }

    Error transfer_error() const
    {
        // A redirect that curl was about to follow and then refused for its scheme. The text names
        // where the server pointed, so that a publisher can find the misconfigured redirect.
        if (m_result == CURLE_UNSUPPORTED_PROTOCOL && !m_redirect_target.empty())
            return errorf("Get %q: redirecionamento recusado para %s", m_url, m_redirect_target);
        // curl refuses a header line longer than CURL_MAX_HTTP_HEADER with a bare "Out of memory"; while
        // the headers are still coming in, that is what it means.
        if (m_result == CURLE_OUT_OF_MEMORY && !m_final_headers)
            return errorf("Get %q: response header line longer than the client accepts (%d bytes)", m_url, CURL_MAX_HTTP_HEADER);
        char const* text = m_error[0] ? m_error : curl_easy_strerror(m_result);
        std::string message = format("Get %q: %s", m_url, text);
        if (is_connection_failure(m_result))
            return Error::wrapping(std::move(message), err_connection());
        return Error(std::move(message));
    }

    static int on_request(void* self, char*, char*, int, int)
    {
        auto* t = static_cast<Transfer*>(self);
        t->m_request_sent = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 200 OK": the code follows the first blank.
            t->m_response_headers.clear();
            t->m_block_status = 0;
            t->m_block_has_location = false;
            if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
                int code = 0;
                for (char c : line.substr(sp + 1, 3))
                    code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
                t->m_block_status = std::max(code, 0);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            if (starts_with_ignoring_ascii_case(line, "location:"))
                t->m_block_has_location = true;
            t->m_response_headers.push_back(Header { std::string(line.substr(0, colon)), std::string(trim_ascii_space(line.substr(colon + 1))) });
        } else if (line == "\r\n" || line == "\n") {
            // The end of one response's headers. Interim (1xx) responses and redirects that curl is
            // about to follow are not the final response. An interim response leaves the header time-out
            // running: only a final status line ends the wait, however many "100 Continue" or "102
            // Processing" come first. A followed redirect starts the wait for the next response at once,
            // so that a redirect whose body never ends is cut off as well; the next request restarts it
            // once it is out (on_request).
            bool const followed = t->m_settings.follow_redirects && t->m_block_status >= 300 && t->m_block_status < 400 && t->m_block_has_location;
            if (followed) {
                t->m_request_sent = Clock::now();
                t->m_redirect_target = t->redirect_target();
            } else if (t->m_block_status >= 200) {
                t->m_final_headers = true;
            }
        }
        return size * count;
    }

    // Where the redirect whose headers just ended points: its Location resolved against the URL that
    // was requested, or the Location as sent when that cannot be done.
    std::string redirect_target() const
    {
        std::string location = header("Location").value_or("");
        Owned<CURLU, curl_url_cleanup> url(curl_url());
        char* current = nullptr;
        if (!url || curl_easy_getinfo(m_slot->easy(), CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current
            || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK
            || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return location;
        char* resolved = nullptr;
        if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK)
            return location;
        Owned<char, curl_free> owned(resolved);
        return resolved;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        std::size_t n = size * count;
        t->m_final_headers = true;
        if (t->buffered() >= k_buffer_limit || (t->m_flow && !t->m_flow->has_tokens())) {
            t->m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Counted as they leave the network, compressed or not: the cap is on the link.
        if (t->m_flow)
            t->m_flow->take(static_cast<std::int64_t>(n));
        t->m_buffer.append(data, n);
        t->m_received += static_cast<std::int64_t>(n);
        return n;
    }

    std::shared_ptr<Pool> m_pool;
    ClientSettings m_settings;
    Context m_ctx;
    std::string m_url;
    RequestOptions m_options;
    Flow* m_flow; // the client's, held by m_settings
    std::unique_ptr<Slot> m_slot;
    Owned<curl_slist, curl_slist_free_all> m_headers;
    char m_error[CURL_ERROR_SIZE] {};
    bool m_added = false;

    std::optional<Clock::time_point> m_request_sent; // a request is out and its headers are awaited
    std::string m_redirect_target;                   // of the last redirect curl was to follow
    int m_block_status = 0;
    bool m_block_has_location = false;
    bool m_final_headers = false;
    int m_status = 0;
    std::vector<Header> m_response_headers; // of the response whose headers came last

    struct StallSample {
        Clock::time_point at;
        std::int64_t bytes;
    };
    std::int64_t m_received = 0; // body bytes taken from curl
    std::deque<StallSample> m_stall_samples;

    std::string m_buffer;
    std::size_t m_buffer_pos = 0;
    bool m_paused = false;
    Coding m_coding = Coding::Identity;
    std::string m_coding_name; // the final response's Content-Encoding
    std::unique_ptr<Gunzip> m_gunzip;

    bool m_done = false;
    CURLcode m_result = CURLE_OK;
};

class CurlClient final : public Client {
public:
    explicit CurlClient(ClientSettings const& settings)
        : m_settings(settings)
    {
    }

    using Client::get;

    Expected<Response> get(Context const& ctx, std::string const& url, RequestOptions const& options) override
    {
        if (auto err = ctx.err())
            return fail(errorf("Get %q: %w", url, *err));
        if (m_settings.flow) {
            if (auto resumed = m_settings.flow->await_resumed(ctx); !resumed)
                return fail(errorf("Get %q: %w", url, resumed.error()));
        }
        auto transfer = std::make_unique<Transfer>(m_pool, m_settings, ctx, url, options);
        TRY(transfer->start());
        return Response(std::move(transfer));
    }

    void close_idle_connections() override { m_pool->close_idle(); }

private:
    ClientSettings m_settings;
    std::shared_ptr<Pool> m_pool = std::make_shared<Pool>();
};

}

std::shared_ptr<Client> make_client(ClientSettings const& settings)
{
    init_curl_once();
    return std::make_shared<CurlClient>(settings);
}

}
