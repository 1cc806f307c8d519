#pragma once

#include "core/error.h"

#include <optional>
#include <string>
#include <vector>

// The URLs the launcher requests, built with curl's URL parser.
namespace cm::net {

// The base URL of the client's release under an origin: the origin's path joined with the segments
// and cleaned, the scheme in lower case, host and port as given, and one "/" appended. An origin
// that isn't a valid URL gives the error `parse "<origin>": <reason>`.
Expected<std::string> base_url(std::string const& origin, std::vector<std::string> const& segments);

// The URL of `name` under `base`: the base's escaped path and the name joined and cleaned, trailing
// "/" kept only when the name ends in one, characters not allowed in a path percent-encoded.
Expected<std::string> join_url(std::string const& base, std::string const& name);

// The parts of an absolute URL as curl's parser reads it: scheme and host in lower case, the port only
// when the URL gives one, the path ("/" when it has none) in its escaped form, and the parts it lacks as
// nothing. A text that is not an absolute URL gives the error `parse "<url>": <reason>`.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> user; // user, password or login options: anything before "@"
    std::string host;
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};
Expected<UrlParts> url_parts(std::string const& url);

}
