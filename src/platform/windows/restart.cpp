#include "platform/restart.h"

#include "core/format.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/process.h"

#include <windows.h>

namespace cm::platform {

Status make_executable(std::string const&) { return {}; }

Status replace_and_restart(std::string const& exe, std::string const& staged, std::string const&,
    std::vector<std::string> const& args)
{
    std::string const antigo = exe + ".old";
    // A running executable may be renamed but not replaced or removed.
    (void)fs::remove(antigo);
    TRY(fs::rename(exe, antigo));
    if (auto moved = fs::rename(staged, exe); !moved) {
        (void)fs::rename(antigo, exe);
        return moved;
    }
    auto started = start_process(exe, args, absolute_path("."));
    if (!started) {
        // Back to the program that runs now, so that its name and its code agree again.
        (void)fs::rename(exe, staged);
        (void)fs::rename(antigo, exe);
        return fail(started.error());
    }
    started->release();
    ::ExitProcess(0);
}

}
