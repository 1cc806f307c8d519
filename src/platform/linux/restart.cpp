#include "platform/restart.h"

#include "core/format.h"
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

Status replace_and_restart(std::string const& exe, std::string const& staged, std::string const& programa,
    std::vector<std::string> const& args)
{
    TRY(make_executable(staged));
    // The running image stays mapped; the name now leads to the new program.
    TRY(fs::rename(staged, exe));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programa.c_str()));
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    return fail(errorf("exec %s: %s", exe, std::strerror(errno)));
}

}
