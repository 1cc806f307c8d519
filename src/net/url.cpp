#include "net/url.h"

#include "core/format.h"
#include "core/free_with.h"
#include "core/text.h"
#include "platform/paths.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace cm::net {

namespace {

using UrlHandle = Owned<CURLU, curl_url_cleanup>;
using CurlText = Owned<char, curl_free>;

// A part of a parsed URL, or nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart which)
{
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw)
        return std::nullopt;
    return std::string(CurlText(raw).get());
}

Error url_error(std::string const& url, CURLUcode code)
{
    return errorf("url %q: %s", url, curl_url_strerror(code));
}

Error parse_error(std::string const& origin, std::string_view reason)
{
    return errorf("parse %q: %s", origin, reason);
}

// A part of a parsed origin, empty when the URL has none, or why curl could not give it.
Expected<std::string> origin_part(CURLU* url, CURLUPart which, std::string const& origin)
{
    char* raw = nullptr;
    CURLUcode const rc = curl_url_get(url, which, &raw, 0);
    CurlText const text(raw);
    if (rc != CURLUE_OK)
        return fail(parse_error(origin, curl_url_strerror(rc)));
    return std::string(raw ? raw : "");
}

// Whether the text starts with a URL scheme ("letter *( letter / digit / + - . ) :").
bool has_scheme(std::string_view s)
{
    if (s.empty() || !is_ascii_alpha(s[0]))
        return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char const c = s[i];
        if (c == ':')
            return true;
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

std::string joined_path(std::string const& escaped_path, std::vector<std::string> const& segments)
{
    std::string joined = escaped_path;
    for (auto const& s : segments)
        joined += "/" + s;
    // Cleaning a rooted path keeps "..", "." and repeated slashes from climbing above the origin.
    return platform::clean_posix("/" + joined);
}

// Characters that stand for themselves in a URL path (RFC 3986 "pchar" and "/").
bool is_path_char(unsigned char c)
{
    if (is_ascii_alnum(static_cast<char>(c)))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~': // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': // sub-delims
    case ':':
    case '@':
    case '/':
        return true;
    default:
        return false;
    }
}

// The joined path as URL path text: an existing "%XX" escape stays as it is, every other character that
// may not stand in a path is percent-encoded byte by byte. A "%" that starts no escape is itself encoded,
// so the server sees the name as it was written.
std::string escape_path(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto const c = static_cast<unsigned char>(path[i]);
        if (c == '%' && i + 2 < path.size() && is_ascii_hex_digit(path[i + 1]) && is_ascii_hex_digit(path[i + 2])) {
            out += path.substr(i, 3);
            i += 2;
        } else if (is_path_char(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex_digit(c >> 4, HexCase::Upper);
            out += hex_digit(c, HexCase::Upper);
        }
    }
    return out;
}

}

Expected<std::string> base_url(std::string const& origin, std::vector<std::string> const& segments)
{
    for (unsigned char c : origin) {
        if (c < 0x20 || c == 0x7f)
            return fail(parse_error(origin, "net/url: invalid control character in URL"));
    }

    // A text without a scheme is a relative reference: its path still takes the segments, and
    // requests made from it fail later with the client's own error rather than at start-up.
    if (!has_scheme(origin)) {
        std::string path = origin.substr(0, origin.find_first_of("?#"));
        std::string p = joined_path(path, segments);
        if (path.empty() || path[0] != '/')
            p.erase(0, 1);
        return p + "/";
    }

    UrlHandle url(curl_url());
    if (!url)
        return fail("out of memory");
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return fail(parse_error(origin, curl_url_strerror(rc)));

    std::string path = joined_path(TRY(origin_part(url.get(), CURLUPART_PATH, origin)), segments);
    // curl writes a whole URL with its percent escapes in lower case; the path goes in by hand so
    // that it keeps the escapes exactly as the origin wrote them.
    rc = curl_url_set(url.get(), CURLUPART_PATH, "/", 0);
    if (rc != CURLUE_OK)
        return fail(parse_error(origin, curl_url_strerror(rc)));

    std::string out = TRY(origin_part(url.get(), CURLUPART_URL, origin));
    auto authority = out.find("://");
    auto slash = out.find('/', authority == std::string::npos ? 0 : authority + 3);
    if (slash == std::string::npos)
        return out + path + "/";
    out.replace(slash, 1, path);
    return out + "/";
}

Expected<std::string> join_url(std::string const& base, std::string const& name)
{
    UrlHandle url(curl_url());
    if (!url)
        return fail(url_error(base, CURLUE_OUT_OF_MEMORY));
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
        return fail(url_error(base, rc));
    auto part = [&](CURLUPart which) { return url_part(url.get(), which); };

    std::string joined = platform::join_posix(part(CURLUPART_PATH).value_or("/"), name);
    if (!name.empty() && name.back() == '/' && joined.back() != '/')
        joined += '/';
    if (joined.front() != '/')
        joined.insert(joined.begin(), '/');

    // Setting the path part alone would make the library rewrite escapes in lower case; the URL is put
    // back together from the base's own parts instead, so an escape in the name reaches the server as it
    // was written, and then parsed again to check it.
    std::string whole = part(CURLUPART_SCHEME).value_or("https") + "://";
    if (auto user = part(CURLUPART_USER)) {
        whole += *user;
        if (auto password = part(CURLUPART_PASSWORD))
            whole += ":" + *password;
        whole += "@";
    }
    whole += part(CURLUPART_HOST).value_or("");
    if (auto port = part(CURLUPART_PORT))
        whole += ":" + *port;
    whole += escape_path(joined);
    if (auto query = part(CURLUPART_QUERY))
        whole += "?" + *query;
    if (auto fragment = part(CURLUPART_FRAGMENT))
        whole += "#" + *fragment;

    UrlHandle check(curl_url());
    if (!check)
        return fail(url_error(whole, CURLUE_OUT_OF_MEMORY));
    if (auto rc = curl_url_set(check.get(), CURLUPART_URL, whole.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK)
        return fail(url_error(whole, rc));
    return whole;
}

Expected<UrlParts> url_parts(std::string const& url)
{
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f)
            return fail(parse_error(url, "net/url: invalid control character in URL"));
    }
    UrlHandle handle(curl_url());
    if (!handle)
        return fail("out of memory");
    if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return fail(parse_error(url, curl_url_strerror(rc)));
    auto part = [&](CURLUPart which) { return url_part(handle.get(), which); };
    auto lower = [](std::string text) {
        for (char& c : text)
            c = to_ascii_lower(c);
        return text;
    };
    UrlParts out;
    out.scheme = lower(part(CURLUPART_SCHEME).value_or(""));
    out.host = lower(part(CURLUPART_HOST).value_or(""));
    for (CURLUPart which : { CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS }) {
        if (auto text = part(which); text && !out.user)
            out.user = std::move(text);
    }
    out.port = part(CURLUPART_PORT);
    out.path = part(CURLUPART_PATH).value_or("/");
    out.query = part(CURLUPART_QUERY);
    out.fragment = part(CURLUPART_FRAGMENT);
    return out;
}

}
