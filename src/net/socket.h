#pragma once

#include "core/error.h"

#include <curl/curl.h>

namespace cm::net {

// Makes every connection of `easy` use a socket that child processes do not inherit. A child started
// while a transfer was open (the web view's helper processes, the game) would otherwise hold a copy of
// its socket: closing the transfer would then leave the connection open, with the server sending into
// it, for as long as the child lives. Called on every request, after the handle's options were reset.
Status use_private_sockets(CURL* easy);

}
