#include "net/trust.h"
#include "net/curl_option.h"

#include <openssl/ssl.h>

namespace cm::net {

namespace {

// OpenSSL's default store honours SSL_CERT_FILE and SSL_CERT_DIR, as other programs on the system do;
// a distribution's libcurl would otherwise pin its own bundle path and ignore them.
CURLcode load_default_roots(CURL*, void* ssl_ctx, void*)
{
    if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}

Status use_system_roots(CURL* easy)
{
    TRY(set_option(easy, CURLOPT_CAINFO, nullptr));
    TRY(set_option(easy, CURLOPT_CAPATH, nullptr));
    // A cached store would keep the roots of the first connection for the life of the handle.
    TRY(set_option(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L));
    return set_option(easy, CURLOPT_SSL_CTX_FUNCTION, &load_default_roots);
}

}
