#pragma once

#include <string>
#include <string_view>

namespace cm::tools {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view text);

// A JSON string literal for the text: `"` and `\` escaped, control characters as \n, \r, \t, \b, \f or
// \u00XX; a byte that isn't part of well-formed UTF-8 becomes U+FFFD, so the result is always valid JSON.
std::string json_string(std::string_view text);

}
