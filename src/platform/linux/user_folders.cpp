/*
 * Finds user folders on Linux and opens a folder in a file manager. settings_folder derives its
 * path from XDG_CONFIG_HOME and HOME. open_in_file_manager searches PATH for xdg-open, then for
 * gio, and starts the first one found on the folder.
 */
#include "platform/user_folders.h"

#include "platform/paths.h"
#include "platform/process.h"

#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace cm::platform {

namespace {

// The first executable `name` in the folders of PATH, or empty.
std::string find_in_path(std::string_view name)
{
    char const* path = std::getenv("PATH");
    // With PATH unset, a default list of three folders is searched.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        auto const colon = rest.find(':');
        std::string_view const dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view {} : rest.substr(colon + 1);
        // Relative and empty entries are skipped, so the current directory is never searched.
        if (!dir.starts_with('/'))
            continue;
        std::string const candidate = join_posix(dir, name);
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

}

std::string settings_folder()
{
    char const* config = std::getenv("XDG_CONFIG_HOME");
    char const* home = std::getenv("HOME");
    return settings_folder_linux(config ? config : "", home ? home : "");
}

Status open_in_file_manager(std::string const& folder)
{
    if (std::string const xdg_open = find_in_path("xdg-open"); !xdg_open.empty()) {
        // The folder is also the opener's working directory, which start_process checks is a
        // directory.
        auto p = TRY(start_process(xdg_open, { folder }, folder));
        p.release();
        return {};
    }
    if (std::string const gio = find_in_path("gio"); !gio.empty()) {
        auto p = TRY(start_process(gio, { "open", folder }, folder));
        p.release();
        return {};
    }
    return fail("no xdg-open or gio in PATH");
}

}
