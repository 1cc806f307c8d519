#pragma once

#include "core/error.h"

#include <curl/curl.h>

#include <string>
#include <type_traits>

// Setting options on curl's easy handles, each call checked. curl refuses an option it was built
// without or a value out of range; for the TLS version, the protocols or peer verification that would
// silently weaken the request, so every refusal is an error and the request is not made.
namespace cm::net {

// "CURLOPT_SSLVERSION: <curl's reason>".
Error option_error(CURLoption option, CURLcode code);

template<typename T>
Status set_option(CURL* easy, CURLoption option, T value)
{
    static_assert(std::is_same_v<T, long> || std::is_pointer_v<T> || std::is_null_pointer_v<T> || std::is_same_v<T, curl_off_t>,
        "curl takes a long, a curl_off_t or a pointer");
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK)
        return std::unexpected(option_error(option, rc));
    return {};
}

}
