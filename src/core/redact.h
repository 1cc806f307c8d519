#pragma once

#include <string>
#include <string_view>

namespace cm {

// The text with every credential it may carry replaced by "***": the user part of a URL, with a
// scheme ("https://user:password@proxy" keeps only the host) or without one ("user:password@proxy");
// the value of a query or fragment parameter, or of a "name=value" word, whose name speaks of a token,
// key, signature, HMAC, password, JWT, session or authorisation; and the rest of the line after an
// "Authorization", "Cookie", "Set-Cookie" or "X-Api-Key" header or a "Bearer" scheme. Every line the
// launcher and cindermark-update write goes through it (the logger, the option parser's messages, the
// headless updater's texts and JSON members), so that nothing a player sends to support or a pipeline
// keeps holds a secret, whichever error text it came in.
std::string without_secrets(std::string_view text);

}
