#pragma once

#include <cstddef>
#include <string_view>

// Small text helpers over ASCII and UTF-8 bytes, for parsers and comparisons that must not depend on
// the C locale.
namespace cm {

// Whether the byte is one of the six ASCII white-space characters: space, tab, LF, VT, FF, CR.
constexpr bool is_ascii_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The text without ASCII white space at both ends.
std::string_view trim_ascii_space(std::string_view text);

// The text without Unicode white space (the ASCII six, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000, UTF-8 encoded) at both ends.
std::string_view trim_unicode_space(std::string_view text);

}
