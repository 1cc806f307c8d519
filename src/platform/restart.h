#pragma once

#include "core/error.h"

#include <string>
#include <vector>

namespace cm::platform {

// Lets a file be run as a program: permission bits 0755 on Linux; nothing to do on Windows.
Status make_executable(std::string const& path);

// Puts the program `staged` in place of the running executable `exe` and runs it with the same
// arguments (`programa` being the name it was started by). Linux renames `staged` over `exe` and
// executes it in this process. Windows can't replace a running executable, but it can rename it: the
// running one becomes "<exe>.old" (removed at the next start), `staged` moves in, is started in the
// same working directory and this process ends with status 0. Returns only on failure, with the
// running executable back at its name.
Status replace_and_restart(std::string const& exe, std::string const& staged, std::string const& programa,
    std::vector<std::string> const& args);

}
