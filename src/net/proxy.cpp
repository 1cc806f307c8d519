#include "net/proxy.h"

#include <cctype>
#include <cstdlib>

namespace cm::net {

namespace {

std::string first_set(std::function<char const*(char const*)> const& lookup, char const* upper, char const* lower)
{
    for (char const* name : { upper, lower }) {
        if (char const* v = lookup(name); v && *v)
            return v;
    }
    return {};
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

// The loopback forms that never go through a proxy, in the exception-list syntax of the transfer
// layer (which matches CIDR ranges and strips the brackets of IPv6 hosts).
constexpr std::string_view k_local_hosts = "localhost,127.0.0.0/8,::1";

}

ProxyEnvironment proxy_environment_from(std::function<char const*(char const*)> const& lookup)
{
    return ProxyEnvironment {
        .https_proxy = first_set(lookup, "HTTPS_PROXY", "https_proxy"),
        .no_proxy = first_set(lookup, "NO_PROXY", "no_proxy"),
    };
}

ProxyEnvironment const& proxy_environment()
{
    static ProxyEnvironment const env = proxy_environment_from([](char const* name) { return std::getenv(name); });
    return env;
}

ProxyChoice proxy_for(ProxyEnvironment const& env, std::string_view url)
{
    if (!starts_with_nocase(url, "https://") || trim(env.https_proxy).empty() || trim(env.no_proxy) == "*")
        return {};
    std::string no_proxy(trim(env.no_proxy));
    if (!no_proxy.empty())
        no_proxy += ',';
    no_proxy += k_local_hosts;
    return ProxyChoice { .proxy = std::string(trim(env.https_proxy)), .no_proxy = std::move(no_proxy) };
}

}
