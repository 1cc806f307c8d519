/*
 * Turns a system locale name into a launcher language by lowercasing its leading letters and
 * matching them against "en" and "es".
 */
#include "texts/language.h"

namespace cm {

namespace {

// Lowers ASCII letters only, without consulting the C library's locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}

Language language_for(std::string_view name)
{
    // The language is the letters before the first "_", "-", "." or "@".
    std::string language;
    for (char const c : name) {
        if (c == '_' || c == '-' || c == '.' || c == '@')
            break;
        language.push_back(lower(c));
    }
    if (language == "en")
        return Language::En;
    if (language == "es")
        return Language::Es;
    return Language::PtBr;
}

}
