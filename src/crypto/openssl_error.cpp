/*
 * Turns OpenSSL's oldest queued error into an Error, with its reason cut to fit 256 bytes, and
 * discards the rest of the queue.
 */
#include "crypto/openssl_error.h"

#include <openssl/err.h>

#include <array>
#include <string>

namespace cm::crypto {

Error openssl_error(std::string_view what)
{
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    std::string text(what);
    if (code != 0) {
        std::array<char, 256> reason {};
        ERR_error_string_n(code, reason.data(), reason.size());
        text += ": ";
        text += reason.data();
    } else {
        text += ": falha da biblioteca de criptografia";
    }
    return Error(std::move(text));
}

}
