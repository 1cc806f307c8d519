/*
 * Locates the Windows settings folder from the APPDATA variable, and opens a folder in the shell's
 * file manager through ShellExecuteW's "open" verb.
 */
#include "platform/user_folders.h"

#include "core/format.h"
#include "platform/windows/win32.h"

#include <shellapi.h>

namespace cm::platform {

std::string settings_folder()
{
    DWORD const size = ::GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    DWORD const n = ::GetEnvironmentVariableW(L"APPDATA", value.data(), size);
    // An unset variable, or one that grew between the two calls, yields an empty folder.
    if (n == 0 || n >= size)
        return {};
    value.resize(n);
    return settings_folder_windows(win32::narrow(value));
}

Status open_in_file_manager(std::string const& folder)
{
    // A folder name that is not valid UTF-8 fails here, before the shell is called.
    std::wstring const wide = TRY(win32::widen(folder));
    // ShellExecuteW returns a value above 32 on success; anything else is an error code.
    auto const rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32)
        return fail(errorf("ShellExecute %s: %d", folder, static_cast<int>(rc)));
    return {};
}

}
