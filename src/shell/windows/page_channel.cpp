#include "shell/windows/page_channel.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace cm::shell::win {

namespace {

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}

std::optional<std::string> request_path(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    std::string_view const target = url.substr(0, url.find_first_of("?#"));
    if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::string_view const rest = target.substr(scheme.size());
    std::size_t const slash = rest.find('/');
    std::string_view const authority = rest.substr(0, slash);
    std::string const host(k_origin.substr(scheme.size()));
    if (!iequals(authority, host) && !iequals(authority, host + ":443"))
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
    out.name = std::move(out.values.front());
    out.values.erase(out.values.begin());
    return out;
}

}
