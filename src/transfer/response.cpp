/*
 * Reads the parts of a server's answer that resume relies on: a Content-Range header, whether a
 * 206 answer brings exactly the range asked for, the validator to send as If-Range, and the error
 * that read_bounded gives for a body over its limit.
 */
#include "transfer/response.h"

#include "core/format.h"
#include "core/text.h"
#include "net/client.h"

namespace cm::transfer {

std::optional<ContentRange> parse_content_range(std::string_view value)
{
    if (!value.starts_with("bytes "))
        return std::nullopt;
    // 6 is the length of "bytes ".
    value.remove_prefix(6);
    auto const dash = value.find('-');
    auto const slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto const first = parse_decimal(value.substr(0, dash));
    auto const last = parse_decimal(value.substr(dash + 1, slash - dash - 1));
    auto const length = parse_decimal(value.substr(slash + 1));
    // last must lie inside the length: "bytes 0-1000/1000" is refused.
    if (!first || !last || !length || *first > *last || *last >= *length)
        return std::nullopt;
    return ContentRange { *first, *last, *length };
}

bool answers_range(net::Response const& response, std::int64_t first, std::int64_t last, std::int64_t length)
{
    if (response.status() != 206)
        return false;
    // A missing header becomes "", which fails the "bytes " prefix.
    auto const range = parse_content_range(response.header("Content-Range").value_or(""));
    auto const coding = response.header("Content-Encoding");
    return range && range->first == first && range->last == last && range->length == length && (!coding || *coding == "identity");
}

std::optional<std::pair<std::string_view, std::string>> validator_of(net::Response const& response)
{
    // Quotes at both ends are required, so a weak "W/..." tag and a one-character value are passed
    // over.
    if (auto etag = response.header("ETag"); etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"')
        return std::pair<std::string_view, std::string> { "etag", *etag };
    if (auto date = response.header("Last-Modified"); date && !date->empty())
        return std::pair<std::string_view, std::string> { "last-modified", *date };
    return std::nullopt;
}

Error const& err_too_large()
{
    static Error const e("grande demais");
    return e;
}

Error too_large(std::string_view name, std::int64_t limit)
{
    return Error::wrapping(format("%s tem mais de %d bytes", name, limit), err_too_large());
}

}
