// `quote`, which puts untrusted texts (manifest paths, origins) into error messages and log lines.

#include "fuzz_check.h"

#include "core/format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid_utf8(std::string_view s)
{
    // Walks the text by lead byte: ASCII advances by one, and each other lead byte sets the
    // sequence length, its payload bits and the smallest code point that length may encode.
    std::size_t i = 0;
    while (i < s.size()) {
        auto const b0 = static_cast<unsigned char>(s[i]);
        std::size_t len;
        char32_t c, min;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            // For 0xC3 0xA9, c starts at 0x03 and becomes 0x03 << 6 | 0x29 = 0xE9, above min 0x80,
            // so it passes; 0xC0 0x80 gives 0, below min, and is refused as overlong.
            len = 2, c = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, c = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, c = b0 & 0x07, min = 0x10000;
        } else {
            // Continuation bytes (10xxxxxx) and bytes 0xF8 and above cannot start a sequence.
            return false;
        }
        // Refuses a sequence cut off by the end of the text before any byte past the end is read.
        if (s.size() - i < len)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto const b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (b & 0x3F);
        }
        // The four-byte form can reach 0x1FFFFF, so the upper bound needs its own test; surrogates
        // are refused in every form.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Writes the shortest UTF-8 form; unquote calls it only after refusing values above 0x10FFFF and
// surrogates.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Callers pass 2, 4 or 8 digits, so the 4-bit shifts never push a digit out of the 32-bit value.
std::optional<std::uint32_t> hex_value(std::string_view digits)
{
    std::uint32_t v = 0;
    for (char d : digits) {
        v <<= 4;
        if (d >= '0' && d <= '9')
            v |= static_cast<std::uint32_t>(d - '0');
        else if (d >= 'a' && d <= 'f')
            v |= static_cast<std::uint32_t>(d - 'a' + 10);
        else
            return std::nullopt; // quote writes lower-case digits only
    }
    return v;
}

// Reads back a quoted text: the inverse of `quote`, strict about everything `quote` never writes.
std::optional<std::string> unquote(std::string_view q)
{
    // The size test also refuses a lone '"', which would otherwise count as both the opening and
    // the closing quote.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"')
        return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size();) {
        char const c = q[i];
        if (c == '"')
            return std::nullopt; // an unescaped quote would end the text early
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= q.size())
            return std::nullopt;
        char const e = q[i + 1];
        i += 2;
        std::size_t digits = 0;
        switch (e) {
        case 'a': out += '\a'; continue;
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'v': out += '\v'; continue;
        case '\\': out += '\\'; continue;
        case '"': out += '"'; continue;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default: return std::nullopt;
        }
        if (q.size() - i < digits)
            return std::nullopt;
        auto v = hex_value(q.substr(i, digits));
        if (!v)
            return std::nullopt;
        i += digits;
        if (e == 'x')
            out += static_cast<char>(*v);
        else if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF))
            return std::nullopt;
        else
            append_utf8(out, *v);
    }
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::string const quoted = cm::quote(text);

    // Holds for any input bytes, so bytes that are not UTF-8 have to reach the output as escapes.
    FUZZ_CHECK(valid_utf8(quoted), "the quoted text is valid UTF-8");
    for (char c : quoted) {
        auto const b = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass this test; the UTF-8 check above already covers them.
        FUZZ_CHECK(b >= 0x20 && b != 0x7F, "the quoted text holds no ASCII control character");
    }
    auto const back = unquote(quoted);
    FUZZ_CHECK(back.has_value(), "the quoted text reads back");
    FUZZ_CHECK(*back == text, "reading the quoted text back gives the original");
    return 0;
}
