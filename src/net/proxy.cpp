#include "net/proxy.h"

#include "core/text.h"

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
    if (!starts_with_ignoring_ascii_case(url, "https://") || trim_ascii_space(env.https_proxy).empty() || trim_ascii_space(env.no_proxy) == "*")
        return {};
    std::string no_proxy(trim_ascii_space(env.no_proxy));
    if (!no_proxy.empty())
        no_proxy += ',';
    no_proxy += k_local_hosts;
    return ProxyChoice { .proxy = std::string(trim_ascii_space(env.https_proxy)), .no_proxy = std::move(no_proxy) };
}

}
