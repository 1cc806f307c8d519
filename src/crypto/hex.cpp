#include "crypto/hex.h"

#include "core/format.h"

namespace cm::crypto {

namespace {

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}

std::string hex_encode(ByteView data)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = k_digits[data[i] >> 4];
        out[2 * i + 1] = k_digits[data[i] & 0x0F];
    }
    return out;
}

Expected<Bytes> hex_decode(std::string_view text)
{
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int const hi = digit_value(text[i]);
        int const lo = digit_value(text[i + 1]);
        if (hi < 0)
            return fail(errorf("hexadecimal invalido no byte %d", i));
        if (lo < 0)
            return fail(errorf("hexadecimal invalido no byte %d", i + 1));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    if (text.size() % 2 != 0)
        return fail(Error("hexadecimal de comprimento impar"));
    return out;
}

}
