#include "platform/restart.h"

#include "core/format.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/process.h"

#include <chrono>
#include <thread>

#include <windows.h>

namespace cm::platform {

Status make_executable(std::string const&) { return {}; }

Status run_instead(std::string const& program, std::string const&, std::vector<std::string> const& args)
{
    auto started = TRY(start_process(program, args, absolute_path(".")));
    started.release();
    ::ExitProcess(0);
}

Status put_in_place(std::string const& from, std::string const& exe)
{
    // A running executable may be renamed, but the file of one that is still ending may not be
    // replaced: the program that started this one ends right after, so a short wait is enough.
    for (int attempt = 0;; ++attempt) {
        auto moved = fs::rename(from, exe);
        if (moved || attempt == 50 || !(is(moved.error(), fs::err_in_use()) || is(moved.error(), fs::err_no_permission())))
            return moved;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}
