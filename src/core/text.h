#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <optional>

// Small text helpers over ASCII and UTF-8 bytes, for parsers and comparisons that must not depend on
// the C locale.
namespace cm {

// The six ASCII white-space characters: space, tab, LF, VT, FF, CR.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality with the ASCII letters compared without case; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c)
{
    if (is_ascii_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class HexCase {
    Lower,
    Upper,
};

// The hexadecimal digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value, HexCase letters = HexCase::Lower)
{
    return (letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0x0F];
}

// Appends `value` as exactly `digits` hexadecimal digits, most significant first.
void append_hex(std::string& out, std::uint32_t value, int digits, HexCase letters = HexCase::Lower);

// The text without ASCII white space at both ends.
std::string_view trim_ascii_space(std::string_view text);

// The text without Unicode white space (the ASCII six, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000, UTF-8 encoded) at both ends.
std::string_view trim_unicode_space(std::string_view text);

// A run of decimal digits that fits a signed 64-bit integer, and nothing else (no sign, no blank).
std::optional<std::int64_t> parse_decimal(std::string_view text);

// The numbers of a dotted version such as "1.20.3": one to `max_parts` runs of one to nine decimal
// digits, separated by single dots, nothing else. Nothing when the text is anything else.
std::optional<std::vector<std::uint32_t>> parse_dotted_numbers(std::string_view text, std::size_t max_parts);

}
