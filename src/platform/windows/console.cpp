/*
 * Writes text to standard output as UTF-16, either straight to a console or, when output is
 * redirected, as bytes with a two-byte mark in front. It also reports whether standard error is a
 * console.
 */
#include "platform/console.h"

#include "platform/windows/win32.h"

#include <windows.h>

namespace cm::platform {

bool stderr_is_terminal()
{
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so a redirected standard error gives
    // false.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// The Windows heap keeps freed blocks for reuse on its own.
void retain_freed_memory() { }

void write_stdout_text(std::string_view text)
{
    std::wstring const wide = win32::widen_lossy(text);
    HANDLE const out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    DWORD written = 0;
    // A console takes the wide text as it is; a file or pipe gets bytes instead.
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::string bytes = "\xff\xfe";
    // Each unit goes low byte first: unit 0x00E9 becomes bytes 0xE9, 0x00.
    for (wchar_t const unit : wide) {
        bytes += static_cast<char>(unit & 0xff);
        bytes += static_cast<char>((unit >> 8) & 0xff);
    }
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}
