#pragma once

#include "core/error.h"
#include "crypto/bytes.h"

#include <string>
#include <string_view>

namespace cm::crypto {

// Lower-case hexadecimal, high half of each byte first.
std::string hex_encode(ByteView data);

// Hexadecimal of even length, digits 0-9 and letters a-f in either case.
Expected<Bytes> hex_decode(std::string_view text);

// Whether `text` is a SHA-256 digest as hex_encode writes it: 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

}
