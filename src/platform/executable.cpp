#include "platform/executable.h"

namespace cm::platform {

namespace {

// Both separators count: Windows accepts either, and a POSIX path never holds a backslash that we
// would have to keep (the launcher's own path is what this is used on).
std::size_t last_separator(std::string_view path)
{
#ifdef _WIN32
    return path.find_last_of("\\/");
#else
    return path.find_last_of('/');
#endif
}

}

std::string directory_of(std::string_view path)
{
    auto sep = last_separator(path);
    if (sep == std::string_view::npos)
        return ".";
    // Keep the separator of a root: "/" or a drive's "C:\".
    bool const root = sep == 0 || (sep == 2 && path.size() > 1 && path[1] == ':');
    return std::string(path.substr(0, root ? sep + 1 : sep));
}

std::string file_name_of(std::string_view path)
{
    auto sep = last_separator(path);
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

}
