#include "shell/windows/win_text.h"

#include "core/format.h"
#include "core/text.h"
#include "platform/windows/win32.h"

namespace cm::shell::win {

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
    std::string hex = "0x";
    append_hex(hex, static_cast<std::uint32_t>(hr), 8);
    return format("%s: %s (%s)", what, system_text(static_cast<DWORD>(hr)), hex);
}

}
