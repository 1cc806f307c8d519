#include "shell/windows/win_text.h"

#include "core/format.h"
#include "platform/windows/win32.h"

#include <climits>

namespace cm::shell::win {

std::wstring widen(std::string_view text)
{
    if (text.empty() || text.size() > INT_MAX)
        return {};
    int const n = static_cast<int>(text.size());
    int const size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
    return out;
}

std::string narrow(std::wstring_view text) { return platform::win32::narrow(text); }

std::string system_text(DWORD code)
{
    // The system's sentences end with a full stop; ours add context after them.
    std::string out = platform::win32::error_text(code);
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

std::string hresult_text(std::string_view what, HRESULT hr)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex = "0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        hex += digits[(static_cast<unsigned long>(hr) >> shift) & 0xF];
    return format("%s: %s (%s)", what, system_text(static_cast<DWORD>(hr)), hex);
}

}
