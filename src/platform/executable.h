#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace cm::platform {

// The full path of the running executable.
Expected<std::string> executable_path();

// The path made absolute against the current directory; an absolute path comes back unchanged.
// Relative paths are resolved once, here, so that checking a file and starting it agree.
std::string absolute_path(std::string const& path);

// The folder part of a path without a trailing separator; a root keeps its separator ("/", "C:\").
std::string directory_of(std::string_view path);

// The file-name part of a path, extension included.
std::string file_name_of(std::string_view path);

}
