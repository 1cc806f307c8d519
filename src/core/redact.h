#pragma once

#include <string>
#include <string_view>

namespace cm {

// The text with every credential it may carry replaced by "***": the user part of a URL
// ("https://user:password@proxy" keeps only the host), the value of a query parameter whose name
// speaks of a token, key, signature, password or authorisation, and whatever follows an
// "Authorization" header or a "Bearer" scheme. What the log file writes goes through it, so that a
// log a player sends to support never holds a secret, whichever error text it came in.
std::string without_secrets(std::string_view text);

}
