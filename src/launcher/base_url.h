#pragma once

#include "core/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace cm::launcher {

// The base URL of the client's release under an origin: the origin's path joined with the segments
// and cleaned, the scheme in lower case, host and port as given, and one "/" appended. An origin
// that isn't a valid URL gives the error `parse "<origin>": <reason>`.
Expected<std::string> base_url(std::string const& origin, std::vector<std::string> const& segments);

}
