/*
 * Turns two kinds of raw input from the web view into plain values: a request or sender URL
 * becomes a path only when it points at the page's origin, and a posted JSON message becomes a
 * name with its values. Both return nothing for anything they do not accept.
 */
#include "shell/windows/page_channel.h"

#include "core/text.h"

#include <nlohmann/json.hpp>

namespace cm::shell::win {

std::optional<std::string> request_path(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    // Query and fragment are cut off before the origin is checked, so a host followed directly by
    // "?x" still yields the path "/".
    std::string_view const target = url.substr(0, url.find_first_of("?#"));
    if (target.size() < scheme.size() || !starts_with_ignoring_ascii_case(target, scheme))
        return std::nullopt;
    std::string_view const rest = target.substr(scheme.size());
    std::size_t const slash = rest.find('/');
    std::string_view const authority = rest.substr(0, slash);
    std::string const host(k_origin.substr(scheme.size()));
    if (!equals_ignoring_ascii_case(authority, host) && !equals_ignoring_ascii_case(authority, host + ":443"))
        return std::nullopt;
    if (slash == std::string_view::npos)
        return std::string("/");
    return std::string(rest.substr(slash));
}

std::optional<PageMessage> decode_page_message(std::string_view json)
{
    // The adapter for the JSON library: no exceptions, a discarded value on malformed input.
    nlohmann::json const message = nlohmann::json::parse(json, nullptr, false);
    if (message.is_discarded() || !message.is_array() || message.empty())
        return std::nullopt;
    PageMessage out;
    for (auto const& item : message) {
        if (!item.is_string())
            return std::nullopt;
        out.values.push_back(item.get<std::string>());
    }
    // The first string becomes the name and the rest stay in order as values; an array of one
    // string gives an empty values list.
    out.name = std::move(out.values.front());
    out.values.erase(out.values.begin());
    return out;
}

}
