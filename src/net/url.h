#pragma once

#include "core/error.h"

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

}
