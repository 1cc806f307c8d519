/*
 * Reports the user's interface language as a tag built from the system's LANGID.
 */
#include "platform/ui_language.h"

#include <windows.h>

namespace cm::platform {

std::string ui_language() { return langid_tag(::GetUserDefaultUILanguage()); }

}
