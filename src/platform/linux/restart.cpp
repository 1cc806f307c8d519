/*
 * Replaces the running program on Linux. put_in_place moves a new file onto the executable's name
 * and syncs its folder. run_instead marks a program executable and execs it in this process.
 */
#include "platform/restart.h"

#include "core/format.h"
#include "platform/executable.h"
#include "platform/fs.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace cm::platform {

Status make_executable(std::string const& path)
{
    if (::chmod(path.c_str(), 0755) != 0)
        return fail(errorf("chmod %s: %s", path, std::strerror(errno)));
    return {};
}

Status run_instead(std::string const& program, std::string const& programa, std::vector<std::string> const& args)
{
    TRY(make_executable(program));
    std::vector<char*> argv;
    // argv[0] is `programa`, not the path that is executed.
    argv.push_back(const_cast<char*>(programa.c_str()));
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // execv returns only on failure, so reaching this line always means an error.
    return fail(errorf("exec %s: %s", program, std::strerror(errno)));
}

Status put_in_place(std::string const& from, std::string const& exe)
{
    // The running image stays mapped; the name now leads to it.
    TRY(fs::rename(from, exe));
    // Syncing the directory makes the rename itself durable.
    return fs::sync_directory(directory_of(exe));
}

}
