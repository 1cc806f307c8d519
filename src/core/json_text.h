#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cm {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid (overlong forms,
// surrogates and values above U+10FFFF included).
std::size_t utf8_sequence(std::string_view s);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view text);

// A JSON string literal for the text, safe to put inside a script element as well: `"` and `\`
// escaped, controls as \n, \r, \t or \u00XX, "<", ">" and "&" and U+2028/U+2029 as \uXXXX, and every
// byte that is not part of well-formed UTF-8 as \ufffd, so the result is always valid JSON.
std::string json_quote(std::string_view text);

}
