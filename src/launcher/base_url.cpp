#include "launcher/base_url.h"

#include "core/format.h"
#include "platform/paths.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace cm::launcher {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

Error parse_error(std::string const& origin, std::string_view reason)
{
    return errorf("parse %q: %s", origin, reason);
}

// Whether the text starts with a URL scheme ("letter *( letter / digit / + - . ) :").
bool has_scheme(std::string_view s)
{
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])))
        return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ':')
            return true;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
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

    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return fail("out of memory");
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return fail(parse_error(origin, curl_url_strerror(rc)));

    char* raw_path = nullptr;
    rc = curl_url_get(url.get(), CURLUPART_PATH, &raw_path, 0);
    CurlString path_holder(raw_path);
    if (rc != CURLUE_OK)
        return fail(parse_error(origin, curl_url_strerror(rc)));

    std::string path = joined_path(raw_path ? raw_path : "", segments);
    // curl writes a whole URL with its percent escapes in lower case; the path goes in by hand so
    // that it keeps the escapes exactly as the origin wrote them.
    rc = curl_url_set(url.get(), CURLUPART_PATH, "/", 0);
    if (rc != CURLUE_OK)
        return fail(parse_error(origin, curl_url_strerror(rc)));

    char* raw = nullptr;
    rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0);
    CurlString text(raw);
    if (rc != CURLUE_OK)
        return fail(parse_error(origin, curl_url_strerror(rc)));

    std::string out = text.get();
    auto authority = out.find("://");
    auto slash = out.find('/', authority == std::string::npos ? 0 : authority + 3);
    if (slash == std::string::npos)
        return out + path + "/";
    out.replace(slash, 1, path);
    return out + "/";
}

}
