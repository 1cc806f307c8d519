/*
 * Turns a refused curl option into an error, naming it CURLOPT_<name> when curl knows the id, else
 * by its number.
 */
#include "net/curl_option.h"

#include "core/format.h"

namespace cm::net {

Error option_error(CURLoption option, CURLcode code)
{
    curl_easyoption const* known = curl_easy_option_by_id(option);
    std::string const name = known ? std::string("CURLOPT_") + known->name : format("curl option %d", static_cast<int>(option));
    return errorf("%s: %s", name, curl_easy_strerror(code));
}

}
