/*
 * Finds the running program's own path through the /proc link, and makes relative paths absolute
 * against the working directory.
 */
#include "platform/executable.h"

#include "core/format.h"

#include <cerrno>
#include <cstring>
#include <limits.h>
#include <unistd.h>

namespace cm::platform {

Expected<std::string> executable_path()
{
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
        return fail(errorf("readlink /proc/self/exe: %s", std::strerror(errno)));
    // readlink adds no terminating NUL, so its count n is the length.
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string absolute_path(std::string const& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::string cwd(PATH_MAX, '\0');
    // If the working directory can't be read, the relative path comes back unchanged.
    if (!::getcwd(cwd.data(), cwd.size()))
        return path;
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd + (cwd.ends_with('/') ? "" : "/") + path;
}

}
