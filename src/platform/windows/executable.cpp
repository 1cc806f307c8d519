#include "platform/executable.h"

#include "platform/windows/win32.h"

namespace cm::platform {

Expected<std::string> executable_path()
{
    // GetModuleFileNameW cuts the name short, and says so only through the returned length, when the
    // buffer is too small; grow it until the whole name fits (the system's limit is 32,767).
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD const n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return fail(Error(win32::error_text(::GetLastError())));
        if (n < buffer.size() && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(n);
            break;
        }
        if (buffer.size() >= 32768)
            return fail(Error(win32::error_text(ERROR_INSUFFICIENT_BUFFER)));
        buffer.resize(buffer.size() * 2);
    }
    // A program started through a \\?\ path reports its name in that form; the rest of the launcher
    // joins and cleans paths lexically, which the prefix does not survive.
    return win32::narrow(win32::without_extended_prefix(std::move(buffer)));
}

std::string absolute_path(std::string const& path)
{
    if (path.empty())
        return path;
    auto full = win32::full_path(path);
    return full ? *full : path;
}

}
