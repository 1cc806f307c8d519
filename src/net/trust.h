#pragma once

#include <curl/curl.h>

namespace cm::net {

// Makes `easy` verify servers against the system's trusted roots. Called on every request, after
// the handle's options were reset.
void use_system_roots(CURL* easy);

}
