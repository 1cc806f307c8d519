#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cm::platform {

// The name of the language in which the system speaks to its user: on Windows a tag for the user's
// UI language (GetUserDefaultUILanguage), elsewhere the locale name that governs messages. Empty
// when the system names none.
std::string ui_language();

// The locale name that governs messages on a POSIX system: the first of LC_ALL, LC_MESSAGES and LANG
// that is set and not empty, as setlocale resolves it; empty when none is. `getenv` reads one variable.
std::string messages_locale(std::function<char const*(char const*)> const& getenv);

// A tag for a Windows LANGID: "pt-BR", "pt-PT", "en" or "es" by the primary language and, for
// Portuguese, the sublanguage; empty for any other language.
std::string langid_tag(std::uint16_t langid);

}
