#include "core/json_text.h"
#include "core/text.h"

#include <cstdint>

namespace cm {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid (overlong forms,
// surrogates and values above U+10FFFF included).
std::size_t utf8_sequence(std::string_view s)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    std::size_t len;
    std::uint32_t cp;
    if (b0 < 0x80)
        return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return 0;
    return len;
}

bool is_utf8(std::string_view text)
{
    while (!text.empty()) {
        std::size_t n = utf8_sequence(text);
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string json_quote(std::string_view text)
{
    std::string out = "\"";
    auto escape = [&](unsigned code) {
        out += "\\u";
        append_hex(out, code, 4);
    };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '<':
        case '>':
        case '&':
            escape(c);
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                escape(c);
                break;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                break;
            }
            std::size_t len = utf8_sequence(text.substr(i));
            if (len == 0) {
                escape(0xFFFD);
                ++i;
                continue;
            }
            std::string_view seq = text.substr(i, len);
            if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9")
                escape(seq[2] == '\xA8' ? 0x2028 : 0x2029);
            else
                out += seq;
            i += len;
            continue;
        }
        ++i;
    }
    out += '"';
    return out;
}

}
