#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace cm::net {

// A date as HTTP headers carry it (Retry-After, Last-Modified), in any of the three forms HTTP allows:
// "Thu, 17 Dec 2026 06:00:00 GMT", "Thursday, 17-Dec-26 06:00:00 GMT", "Thu Dec 17 06:00:00 2026".
// Nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}
