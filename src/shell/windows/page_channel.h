#pragma once

// How the web view's page and the shell talk: the page's own origin, the requests it makes there, and
// the messages that its script posts. Plain rules, tested on every host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cm::shell::win {

// The page's origin. The ".invalid" name can never resolve, so nothing outside the shell can answer
// for it; every request to it is served from the embedded assets.
inline constexpr std::string_view k_origin = "https://cindermark.invalid";
inline constexpr std::string_view k_start_url = "https://cindermark.invalid/";
// The resource-request filter that routes the origin's requests to the shell.
inline constexpr std::string_view k_request_filter = "https://cindermark.invalid/*";

// The path of a request to the page's origin ("/" when the URL has none), still percent-encoded and
// without query or fragment; nothing for a URL of another origin. Scheme and host compare without
// regard to case; an explicit default port (443) is the same origin.
std::optional<std::string> request_path(std::string_view url);

// A message that the page's script posted, as the runtime hands it over in JSON: an array of strings,
// the event's name first and then its values as JSON texts. Nothing for anything else (not an array,
// empty, a non-string item, malformed JSON).
struct PageMessage {
    std::string name;
    std::vector<std::string> values;
};
std::optional<PageMessage> decode_page_message(std::string_view json);

}
