#pragma once

#include "texts/catalog.h"

#include <string_view>

namespace cm {

// The language for a name of the system's: a POSIX locale name ("es_MX.UTF-8", "en_US@euro") or a
// BCP 47 tag ("en-GB"). Only the language part counts; Portuguese stands for every other name, the
// empty one, "C" and "POSIX" included.
Language language_for(std::string_view name);

}
