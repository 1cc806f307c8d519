/*
 * Chooses the log file's path from XDG_STATE_HOME and HOME, passing an unset variable as empty.
 */
#include "platform/log_file.h"

#include <cstdlib>

namespace cm::platform {

std::string log_file_path()
{
    char const* state = std::getenv("XDG_STATE_HOME");
    char const* home = std::getenv("HOME");
    return log_file_path_linux(state ? state : "", home ? home : "");
}

}
