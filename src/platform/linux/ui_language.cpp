/*
 * Hands getenv to messages_locale, which picks the UI language.
 */
#include "platform/ui_language.h"

#include <cstdlib>

namespace cm::platform {

std::string ui_language()
{
    return messages_locale([](char const* name) { return std::getenv(name); });
}

}
