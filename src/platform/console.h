#pragma once

namespace cm::platform {

// Whether standard error is a terminal (a console on Windows), where a live progress bar makes sense.
bool stderr_is_terminal();

// Asks the C library to keep memory that is freed and asked for again many times in a row (the same
// few buffers for every file of a release) instead of giving it back to the system each time.
void retain_freed_memory();

}
