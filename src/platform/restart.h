#pragma once

#include "core/error.h"

#include <string>
#include <vector>

namespace cm::platform {

// Lets a file be run as a program: permission bits 0755 on Linux; nothing to do on Windows.
Status make_executable(std::string const& path);

// Runs the program at `program` in place of this one with the same arguments (`programa` being the
// name this one was started by). Linux executes it in this process; Windows starts it in the same
// working directory and ends this process with status 0. Returns only on failure, with nothing
// started and this process going on.
Status run_instead(std::string const& program, std::string const& programa, std::vector<std::string> const& args);

// Renames the program file `from`, which may be running, to `exe`, replacing the file there, and hands
// the rename to the disk. On Windows the program that `exe` held may still be ending: while the system
// refuses the rename for that reason, it is tried again for a few seconds.
Status put_in_place(std::string const& from, std::string const& exe);

}
