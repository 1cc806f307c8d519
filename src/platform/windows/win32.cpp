/*
 * Implements the Win32 helpers: UTF-8 and UTF-16 conversion, each with a sizing call before the
 * converting call, system error texts, and the full and extended forms of path names. A path goes
 * through checked_widen, then full_path_wide, then prefixing. Errors carry only the system's text,
 * so that callers can put their operation and path in front.
 */
#include "platform/windows/win32.h"

#include "core/format.h"

#include <limits>

namespace cm::platform::win32 {

Expected<std::wstring> widen(std::string_view text)
{
    if (text.empty())
        return std::wstring();
    // The converter takes an int length, so longer text is refused rather than cut by the cast.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail("text too long for the system");
    int const n = static_cast<int>(text.size());
    // A call with no buffer returns the needed UTF-16 count and fails with 0 on invalid UTF-8; "é"
    // (two bytes), for example, gives 1.
    int const size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), n, nullptr, 0);
    if (size <= 0)
        return fail(Error(error_text(::GetLastError())));
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), n, out.data(), size);
    return out;
}

std::wstring widen_lossy(std::string_view text)
{
    // Empty, over-long and unconvertible input all give an empty string, never an error.
    if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    int const n = static_cast<int>(text.size());
    int const size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
    return out;
}

std::string narrow(std::wstring_view text)
{
    if (text.empty())
        return {};
    int const n = static_cast<int>(text.size());
    int const size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
    // A failed conversion returns an empty string, the same as empty input.
    if (size <= 0)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), n, out.data(), size, nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code)
{
    wchar_t* buffer = nullptr;
    DWORD const n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // Codes without a system message still give a text that carries the number.
    if (n == 0 || !buffer)
        return format("Windows error %d", static_cast<unsigned>(code));
    std::wstring_view text(buffer, n);
    // System messages end with a line break, and sometimes a space before it.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.remove_suffix(1);
    std::string out = narrow(text);
    ::LocalFree(buffer);
    return out;
}

Error error_from(DWORD code, std::string_view op, std::string_view path)
{
    return Error(format("%s %s: %s", op, path, error_text(code)));
}

Error last_error(std::string_view op, std::string_view path) { return error_from(::GetLastError(), op, path); }

namespace {

// GetFullPathNameW with the buffer-size protocol: the first call tells how much room the answer needs.
Expected<std::wstring> full_path_wide(std::wstring const& wide)
{
    // When n is at or above the buffer size, it is the size needed including the NUL, so the loop
    // grows the buffer and tries again; below it, n characters were written without the NUL.
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        DWORD const n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
        if (n == 0)
            return fail(Error(error_text(::GetLastError())));
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n);
    }
}

// The system would stop a name at its first NUL and act on another file.
Expected<std::wstring> checked_widen(std::string_view path)
{
    if (path.empty())
        return fail(Error(error_text(ERROR_PATH_NOT_FOUND)));
    // A NUL inside the path would end the name early for the system, so the name would refer to
    // another file.
    if (path.find('\0') != std::string_view::npos)
        return fail(Error(error_text(ERROR_INVALID_NAME)));
    return widen(path);
}

}

Expected<std::string> full_path(std::string_view path)
{
    auto wide = TRY(checked_widen(path));
    return narrow(TRY(full_path_wide(wide)));
}

Expected<std::wstring> extended_path(std::string_view path)
{
    auto wide = TRY(checked_widen(path));
    // Already in a form that the system takes literally.
    if (wide.starts_with(LR"(\\?\)") || wide.starts_with(LR"(\\.\)"))
        return wide;
    auto full = TRY(full_path_wide(wide));
    // GetFullPathNameW can map a device name such as CON to \\.\CON, which is returned unprefixed.
    if (full.starts_with(LR"(\\.\)") || full.starts_with(LR"(\\?\)"))
        return full;
    // A share path "\\server\share\a" becomes "\\?\UNC\server\share\a".
    if (full.starts_with(LR"(\\)"))
        return LR"(\\?\UNC\)" + full.substr(2);
    // "C:\x" becomes "\\?\C:\x".
    return LR"(\\?\)" + full;
}

std::wstring without_extended_prefix(std::wstring path)
{
    // The reverse of extended_path: "\\?\UNC\server\share" gives "\\server\share", where 8 is the
    // prefix's length.
    if (path.starts_with(LR"(\\?\UNC\)"))
        return LR"(\\)" + path.substr(8);
    if (path.starts_with(LR"(\\?\)"))
        return path.substr(4);
    return path;
}

}
