#include "shell/windows/win_text.h"

#include "core/format.h"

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

std::string narrow(std::wstring_view text)
{
    if (text.empty() || text.size() > INT_MAX)
        return {};
    int const n = static_cast<int>(text.size());
    int const size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), n, out.data(), size, nullptr, nullptr);
    return out;
}

std::string system_text(DWORD code)
{
    wchar_t* buffer = nullptr;
    DWORD const n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || !buffer)
        return format("Windows error %d", static_cast<unsigned>(code));
    std::wstring_view text(buffer, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.remove_suffix(1);
    std::string out = narrow(text);
    ::LocalFree(buffer);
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
