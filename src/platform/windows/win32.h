#pragma once

// Small helpers shared by the Windows implementations of the platform layer: text conversion at the
// Win32 boundary (UTF-8 inside, UTF-16 outside), the system's error texts, owned handles and the
// long-path form of a file name. Included only by files in this folder.

#include "core/error.h"

#include <string>
#include <string_view>

#include <windows.h>

namespace cm::platform::win32 {

// UTF-8 to UTF-16; invalid UTF-8 is an error rather than a silently different file name.
Expected<std::wstring> widen(std::string_view text);

// UTF-8 to UTF-16 for texts that are shown or passed on, never for file names: invalid sequences
// become U+FFFD.
std::wstring widen_lossy(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for an error code (FormatMessageW), without the trailing line break.
std::string error_text(DWORD code);

// "<op> <path>: <system text>" for the calling thread's last error.
Error last_error(std::string_view op, std::string_view path);
Error error_from(DWORD code, std::string_view op, std::string_view path);

// The path in the form that every file operation takes: absolute, cleaned by the system's own
// full-path rules, and prefixed with \\?\ (or \\?\UNC\ for a share) so that the 260-character limit
// does not apply. A path the system resolves to a device (\\.\CON) is returned as it is. The error of
// an empty path, a NUL inside it or text that is not UTF-8 is the system's text alone, for the caller to
// put behind its operation and path.
Expected<std::wstring> extended_path(std::string_view path);

// The system's full-path resolution of a path (GetFullPathNameW), in UTF-8; errors as above.
Expected<std::string> full_path(std::string_view path);

// Removes a leading \\?\ or \\?\UNC\, giving the usual form of the same path.
std::wstring without_extended_prefix(std::wstring path);

// Owns one kernel handle and closes it once.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle)
        : m_handle(handle)
    {
    }
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept
        : m_handle(other.release())
    {
    }
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueHandle(UniqueHandle const&) = delete;
    UniqueHandle& operator=(UniqueHandle const&) = delete;

    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE release()
    {
        HANDLE h = m_handle;
        m_handle = nullptr;
        return h;
    }
    // Closes the handle; returns false when CloseHandle failed (the handle is gone either way).
    bool reset(HANDLE handle = nullptr)
    {
        bool ok = true;
        if (valid())
            ok = ::CloseHandle(m_handle) != 0;
        m_handle = handle;
        return ok;
    }

private:
    HANDLE m_handle = nullptr;
};

}
