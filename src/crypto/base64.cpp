/*
 * Converts bytes to standard padded base64 and back. Encoding packs each three bytes into a 24-bit
 * value and emits four six-bit indexes into the alphabet, padding a last partial group. Decoding
 * maps characters through a reverse table built at compile time from the same alphabet, then
 * reassembles each group of four into bytes while tracking "=" padding.
 */
#include "crypto/base64.h"

#include "core/format.h"

#include <array>

namespace cm::crypto {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t k_invalid = 0xFF;

// Every entry starts as k_invalid and only the 64 alphabet characters get their index, so "=",
// blanks and the URL-safe "-" and "_" all look up as invalid.
constexpr std::array<std::uint8_t, 256> make_table()
{
    std::array<std::uint8_t, 256> table {};
    table.fill(k_invalid);
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(k_alphabet[i])] = i;
    return table;
}

constexpr auto k_table = make_table();

Error bad_byte(std::size_t offset) { return errorf("base64 invalido no byte %d", offset); }

}

std::string base64_encode(ByteView data)
{
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += k_alphabet[(v >> 18) & 63];
        out += k_alphabet[(v >> 12) & 63];
        out += k_alphabet[(v >> 6) & 63];
        out += k_alphabet[v & 63];
    }
    // With 4 bytes, one full group leaves rest 1; that byte's 8 bits give two characters, then
    // "==", for 8 characters in all.
    std::size_t const rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += k_alphabet[(v >> 18) & 63];
        out += k_alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += k_alphabet[(v >> 18) & 63];
        out += k_alphabet[(v >> 12) & 63];
        out += k_alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Expected<Bytes> base64_decode(std::string_view text)
{
    Bytes out;
    // Whole groups of four give at most three bytes each, and padded groups give fewer.
    out.reserve(text.size() / 4 * 3);

    // One group of four characters at a time; `group` counts the data characters seen in it and
    // `padding` the "=" that close it.
    std::array<std::uint8_t, 4> values {};
    std::size_t group = 0;
    std::size_t padding = 0;
    bool finished = false; // a padded group ended the data
    std::size_t group_start = 0;

    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '\r' || c == '\n')
            continue;
        if (finished)
            return fail(bad_byte(i));
        if (c == '=') {
            // Padding may only stand in the third or fourth place of a group, and once it began only
            // "=" may complete the group.
            if (group + padding < 2)
                return fail(bad_byte(i));
            ++padding;
            // Two data characters and two "=" give one byte; three and one give two. So "QQ=="
            // decodes to 0x41 alone.
            if (group + padding == 4) {
                finished = true;
                std::uint32_t v = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12)
                    | (std::uint32_t(values[2]) << 6);
                out.push_back(static_cast<std::uint8_t>(v >> 16));
                if (group == 3)
                    out.push_back(static_cast<std::uint8_t>(v >> 8));
            }
            continue;
        }
        std::uint8_t const value = k_table[static_cast<unsigned char>(c)];
        // A data character after "=" fails here, so "QQ=Q" is rejected at its last character.
        if (value == k_invalid || padding > 0)
            return fail(bad_byte(i));
        if (group == 0)
            group_start = i;
        values[group++] = value;
        if (group == 4) {
            std::uint32_t v = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12)
                | (std::uint32_t(values[2]) << 6) | values[3];
            out.push_back(static_cast<std::uint8_t>(v >> 16));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
            group = 0;
        }
    }
    // Text that ends inside a group, padded or not, is reported at the group's first character.
    // Empty text, or text of only CR and LF, decodes to no bytes.
    if (!finished && (group != 0 || padding != 0))
        return fail(bad_byte(group_start));
    return out;
}

}
