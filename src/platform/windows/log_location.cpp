/*
 * Builds the log file's location from the LOCALAPPDATA environment variable, converted to UTF-8
 * and passed to log_file_path_windows.
 */
#include "platform/log_file.h"

#include "platform/windows/win32.h"

namespace cm::platform {

std::string log_file_path()
{
    DWORD const size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    DWORD const n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), size);
    // An n at or above size means the variable grew between the two calls.
    if (n == 0 || n >= size)
        return {};
    value.resize(n);
    return log_file_path_windows(win32::narrow(value));
}

}
