#pragma once

#include "core/json_text.h"

#include <string>
#include <string_view>

namespace cm::tools {

using cm::is_utf8;

// A JSON string literal for the text (see core/json_text.h); always valid JSON.
inline std::string json_string(std::string_view text) { return cm::json_quote(text); }

}
