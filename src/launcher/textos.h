#pragma once

#include "core/error.h"

namespace cm::launcher {

// What the player reads when an update fails and no copy of the game is on disk: the verification
// text when the error is or wraps either of the updater's sentinel errors, the disk-full text when the
// folder's volume has no room (before or during the download), the lock text when another run holds
// the folder, the connection text for every other error.
char const* texto_da_falha(Error const& err);

}
