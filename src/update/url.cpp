#include "update/update.h"

#include "core/format.h"
#include "platform/paths.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace cm::update {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, TextFree>;

Error url_error(std::string const& url, CURLUcode code)
{
    return errorf("url %q: %s", url, curl_url_strerror(code));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that stand for themselves in a URL path (RFC 3986 "pchar" and "/").
bool is_path_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~':                 // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':       // sub-delims
    case ':': case '@': case '/':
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
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto const c = static_cast<unsigned char>(path[i]);
        if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
            out += path.substr(i, 3);
            i += 2;
        } else if (is_path_char(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 0x0F];
        }
    }
    return out;
}

}

Expected<std::string> join_url(std::string const& base, std::string const& nome)
{
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url)
        return fail(url_error(base, CURLUE_OUT_OF_MEMORY));
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
        return fail(url_error(base, rc));

    // A part of the base, or nothing when the base has none.
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* raw = nullptr;
        if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK || !raw)
            return std::nullopt;
        return std::string(CurlText(raw).get());
    };

    std::string joined = platform::join_posix(part(CURLUPART_PATH).value_or("/"), nome);
    if (!nome.empty() && nome.back() == '/' && joined.back() != '/')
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

    std::unique_ptr<CURLU, UrlFree> check(curl_url());
    if (!check)
        return fail(url_error(whole, CURLUE_OUT_OF_MEMORY));
    if (auto rc = curl_url_set(check.get(), CURLUPART_URL, whole.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK)
        return fail(url_error(whole, rc));
    return whole;
}

}
