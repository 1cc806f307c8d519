#include "net/trust.h"
#include "net/curl_option.h"

namespace cm::net {

// The Windows certificate store holds the roots that the user and the administrator trust.
Status use_system_roots(CURL* easy)
{
    return set_option(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}
