#include "net/http_date.h"

#include <curl/curl.h>

#include <string>

namespace cm::net {

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text)
{
    std::string const copy(text);
    if (copy.empty())
        return std::nullopt;
    // curl's parser knows every form HTTP allows, and more; -1 is its answer for text it cannot read.
    time_t const when = curl_getdate(copy.c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(when);
}

}
