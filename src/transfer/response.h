#pragma once

#include "core/error.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace cm::net {
class Response;
}

// Reading what a server answered: the part of a file a range brought, the validator of its bytes,
// and whole bodies of a bounded size.
namespace cm::transfer {

// "bytes FIRST-LAST/LENGTH" of a Content-Range header; nothing for any other form.
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t length = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// Whether `response` is the 206 answer with bytes `first` to `last` of a file of `length` bytes, as
// stored (no content coding).
bool answers_range(net::Response const& response, std::int64_t first, std::int64_t last, std::int64_t length);

// A strong ETag, else Last-Modified: the two validators that If-Range may carry, as the kind
// ("etag" or "last-modified") and the value. A weak ETag ("W/...") never matches in If-Range, so it is
// passed over.
std::optional<std::pair<std::string_view, std::string>> validator_of(net::Response const& response);

// A body longer than the limit its reader set. Always returned wrapped.
Error const& err_too_large();

// The error of read_bounded for a body longer than `limit`.
Error too_large(std::string_view name, std::int64_t limit);

// Everything `source` holds (a net::Response, a platform::fs::File: anything with
// `Expected<std::size_t> read(std::span<char>)`), reading one byte past `limit` at most, so that a
// longer body is told apart without being read in full; that one fails with "%s tem mais de %d
// bytes", named after `name`, wrapping err_too_large().
template<typename Source>
Expected<std::string> read_bounded(Source& source, std::int64_t limit, std::string_view name)
{
    std::string body;
    char buffer[16384];
    while (static_cast<std::int64_t>(body.size()) <= limit) {
        auto const room = static_cast<std::size_t>(std::min<std::int64_t>(limit + 1 - static_cast<std::int64_t>(body.size()), sizeof buffer));
        std::size_t const n = TRY(source.read(std::span<char>(buffer, room)));
        if (n == 0)
            return body;
        body.append(buffer, n);
    }
    return fail(too_large(name, limit));
}

}
