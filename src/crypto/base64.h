#pragma once

#include "core/error.h"
#include "crypto/bytes.h"

#include <string>
#include <string_view>

namespace cm::crypto {

// Standard base64 (RFC 4648 alphabet, "+" and "/") with "=" padding.
std::string base64_encode(ByteView data);

// Strict standard base64: the characters must form whole groups of four with "=" padding; CR and LF
// anywhere are skipped; after the padding only CR and LF may follow; any other character (blanks, tabs,
// the URL-safe "-" and "_") is an error. The unused low bits of the last character are not checked.
Expected<Bytes> base64_decode(std::string_view text);

}
