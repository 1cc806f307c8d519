#include "core/text.h"

#include <algorithm>
#include <charconv>

namespace cm {

namespace {

// Length of the UTF-8 encoded Unicode white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s)
{
    if (s.empty())
        return 0;
    auto const b0 = static_cast<unsigned char>(s[0]);
    if (is_ascii_space(s[0]))
        return 1;
    // U+0085, U+00A0
    if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0"))
        return 2;
    // U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (s.size() >= 3) {
        auto const b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80)
            return 3;
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80)
            return 3;
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F)
            return 3;
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80)
            return 3;
    }
    return 0;
}

// Length of the white-space character that ends `s`, or 0. Every white-space character is at most three
// bytes long, so the candidates are the last one, two and three bytes.
std::size_t trailing_space(std::string_view s)
{
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (leading_space(s.substr(s.size() - n)) == n)
            return n;
    }
    return 0;
}

}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_ascii_lower(a[i]) != to_ascii_lower(b[i]))
            return false;
    }
    return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

void append_hex(std::string& out, std::uint32_t value, int digits, HexCase letters)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hex_digit(value >> shift, letters);
}

std::string_view trim_ascii_space(std::string_view text)
{
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view trim_unicode_space(std::string_view text)
{
    while (std::size_t n = leading_space(text))
        text.remove_prefix(n);
    while (std::size_t n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

std::optional<std::int64_t> parse_decimal(std::string_view text)
{
    if (text.empty() || !std::ranges::all_of(text, is_ascii_digit))
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::vector<std::uint32_t>> parse_dotted_numbers(std::string_view text, std::size_t max_parts)
{
    std::vector<std::uint32_t> parts;
    std::size_t at = 0;
    for (;;) {
        std::size_t const start = at;
        std::uint32_t value = 0;
        while (at < text.size() && is_ascii_digit(text[at])) {
            if (at - start >= 9)
                return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++at;
        }
        if (at == start || parts.size() == max_parts)
            return std::nullopt;
        parts.push_back(value);
        if (at == text.size())
            return parts;
        if (text[at] != '.')
            return std::nullopt;
        ++at;
    }
}

}
