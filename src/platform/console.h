#pragma once

#include <string_view>

namespace cm::platform {

// Whether standard error is a terminal (a console on Windows), where a live progress bar makes sense.
bool stderr_is_terminal();

// Asks the C library to keep memory that is freed and asked for again many times in a row (the same
// few buffers for every file of a release) instead of giving it back to the system each time.
void retain_freed_memory();

// Writes `text` (UTF-8) to standard output in the form the system's programs read: as it is on Linux;
// on Windows as UTF-16 on a console, and otherwise (a pipe, a file) as UTF-16LE after a byte-order mark,
// which the process runners of installers recognise where they would misread UTF-8 in the ANSI code page.
void write_stdout_text(std::string_view text);

}
