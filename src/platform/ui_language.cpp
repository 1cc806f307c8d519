#include "platform/ui_language.h"

namespace cm::platform {

std::string messages_locale(std::function<char const*(char const*)> const& getenv)
{
    for (char const* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        char const* value = getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return {};
}

std::string langid_tag(std::uint16_t langid)
{
    // PRIMARYLANGID and SUBLANGID of winnt.h: the low ten bits and the high six.
    unsigned const primary = langid & 0x3ffu;
    unsigned const sub = langid >> 10;
    switch (primary) {
    case 0x16: // LANG_PORTUGUESE; SUBLANG_PORTUGUESE_BRAZILIAN is 1, SUBLANG_PORTUGUESE 2
        return sub == 2 ? "pt-PT" : "pt-BR";
    case 0x09: // LANG_ENGLISH
        return "en";
    case 0x0a: // LANG_SPANISH
        return "es";
    default:
        return {};
    }
}

}
