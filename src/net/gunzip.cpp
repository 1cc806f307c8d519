/*
 * Inflates a gzip body through zlib a step at a time. A private State owns the z_stream and calls
 * inflateEnd only when inflateInit2 succeeded. Each decode call runs one inflate over the caller's
 * spans, drops the consumed input from `in` and returns the bytes written. Once the stream has
 * ended, only empty input is accepted.
 */
#include "net/gunzip.h"

#include "core/format.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace cm::net {

struct Gunzip::State {
    z_stream stream {};
    bool ready = false;
    ~State()
    {
        if (ready)
            inflateEnd(&stream);
    }
};

Gunzip::Gunzip()
    : m_state(std::make_unique<State>())
{
    // 16 + MAX_WBITS: a gzip wrapper, nothing else, with the largest window gzip may use.
    m_state->ready = inflateInit2(&m_state->stream, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() = default;

Expected<std::size_t> Gunzip::decode(std::string_view& in, std::span<char> out)
{
    if (!m_state->ready)
        return fail(Error("gzip: the decoder could not be set up"));
    if (m_finished) {
        if (!in.empty())
            return fail(Error("gzip: data after the end of the compressed body"));
        return 0;
    }
    if (out.empty() || in.empty())
        return 0;
    z_stream& z = m_state->stream;
    // zlib counts in uInt, so a larger span is offered only in part, and the caller's next call
    // gets the rest.
    constexpr std::size_t k_most = std::numeric_limits<uInt>::max();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(std::min(in.size(), k_most));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(std::min(out.size(), k_most));
    uInt const given_in = z.avail_in;
    uInt const given_out = z.avail_out;
    int const rc = inflate(&z, Z_NO_FLUSH);
    // Consumed input is trimmed before the result is judged, so on Z_STREAM_END anything left in
    // `in` is exactly the bytes after the stream.
    in.remove_prefix(given_in - z.avail_in);
    std::size_t const written = given_out - z.avail_out;
    switch (rc) {
    case Z_STREAM_END:
        m_finished = true;
        if (!in.empty())
            return fail(Error("gzip: data after the end of the compressed body"));
        return written;
    case Z_OK:
    case Z_BUF_ERROR: // no progress possible with this much input: more is needed
        return written;
    default:
        return fail(errorf("gzip: %s", z.msg ? z.msg : "damaged compressed body"));
    }
}

}
