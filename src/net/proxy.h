#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace cm::net {

// The proxy settings that the environment gives for HTTPS requests.
struct ProxyEnvironment {
    std::string https_proxy; // HTTPS_PROXY, else https_proxy; empty when requests go direct
    std::string no_proxy;    // NO_PROXY, else no_proxy: hosts reached directly
};

// Reads the settings through `lookup` (which returns nullptr for an unset variable). The upper-case
// name wins; an empty value counts as unset, so the lower-case name is tried next.
ProxyEnvironment proxy_environment_from(std::function<char const*(char const*)> const& lookup);

// The settings of this process, read from its environment on the first call and kept from then on.
ProxyEnvironment const& proxy_environment();

// What the transfer layer is told for one request.
struct ProxyChoice {
    std::string proxy;    // empty: no proxy at all
    std::string no_proxy; // host names, domains and address ranges reached directly
};

// The proxy for a request to `url`: the HTTPS proxy for https URLs, none otherwise. The local host
// (the name "localhost", 127.0.0.0/8 and ::1) is always reached directly, as is every host when the
// exception list is "*".
ProxyChoice proxy_for(ProxyEnvironment const& env, std::string_view url);

}
