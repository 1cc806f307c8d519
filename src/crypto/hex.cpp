/*
 * Converts bytes to lower-case hexadecimal and back, and recognises digests in the exact form the
 * encoder writes.
 */
#include "crypto/hex.h"

#include "core/format.h"
#include "core/text.h"

#include <algorithm>

namespace cm::crypto {

std::string hex_encode(ByteView data)
{
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // hex_digit keeps only the low four bits, so 0x3C gives '3' from the shift and 'c' from
        // the byte itself.
        out[2 * i] = hex_digit(data[i] >> 4);
        out[2 * i + 1] = hex_digit(data[i]);
    }
    return out;
}

Expected<Bytes> hex_decode(std::string_view text)
{
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int const hi = hex_digit_value(text[i]);
        int const lo = hex_digit_value(text[i + 1]);
        if (hi < 0)
            return fail(errorf("hexadecimal invalido no byte %d", i));
        if (lo < 0)
            return fail(errorf("hexadecimal invalido no byte %d", i + 1));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    // Odd length is checked only after the pairs. So "zz1" reports a bad digit at byte 0, "ab1"
    // reports the odd length, and the lone last character is never examined.
    if (text.size() % 2 != 0)
        return fail(Error("hexadecimal de comprimento impar"));
    return out;
}

bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}
