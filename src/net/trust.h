#pragma once

#include "core/error.h"

#include <curl/curl.h>

namespace cm::net {

// Makes `easy` verify servers against the system's trusted roots. Called on every request, after
// the handle's options were reset; an option curl refuses is an error.
Status use_system_roots(CURL* easy);

}
