/*
 * Checks and quotes UTF-8 text for JSON. `utf8_sequence` measures one sequence by strict rules: no
 * overlong forms, no surrogates and nothing above U+10FFFF. `is_utf8` steps through the whole text
 * with it. `json_string` copies valid multi-byte sequences unchanged, replaces each byte that
 * starts no valid sequence with U+FFFD, and escapes quotes, backslashes and control characters.
 */
#include "common/json_text.h"

#include <cstdint>
#include <cstdio>

namespace cm::tools {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it isn't one.
std::size_t utf8_sequence(std::string_view s)
{
    auto const b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // Bounds-checked, so a sequence cut off at the end of the text yields 0 instead of reading
    // past it.
    auto const cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    std::uint8_t const c = b(0);
    if (c < 0x80)
        return 1;
    // Lead bytes 0xC0 and 0xC1 could only encode overlong two-byte forms, and 0x80–0xBF are
    // continuation bytes; both fall through to 0.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        // E0 80 80 would be an overlong encoding, and ED A0 80 would encode the surrogate U+D800.
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) // overlong, surrogate
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        // F4 90 80 80 would be U+110000, past the last code point.
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) // overlong, above U+10FFFF
            return 0;
        return 4;
    }
    return 0;
}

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

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        std::size_t n = utf8_sequence(text);
        if (n == 0) {
            // Only one byte is dropped so the following byte may still start a valid sequence;
            // "\xC3A" becomes U+FFFD then "A".
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        if (n > 1) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
            continue;
        }
        char const c = text.front();
        text.remove_prefix(1);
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
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

}
