#include "net/trust.h"

namespace cm::net {

// The Windows certificate store holds the roots that the user and the administrator trust.
void use_system_roots(CURL* easy) { curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)); }

}
